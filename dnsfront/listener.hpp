// The two DNS listeners on the listen address. Each owns its socket, its
// running tasks and its shut-down; both hand accepted queries to the route
// table's handler, each query within the budget they share. Everything runs
// on one event loop.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/result.hpp"
#include "dnsfront/budget.hpp"
#include "dnsfront/route_table.hpp"
#include "dnsfront/task_group.hpp"

namespace dnsfront {

inline constexpr std::size_t kMaxUdpQuery = 512;
inline constexpr int kMaxFrames = 128;
inline constexpr int kUdpReceiveBuffer = 4 << 20;  // kernel buffer of the UDP listener
inline constexpr std::chrono::seconds kFirstQueryTimeout{2};
inline constexpr std::chrono::seconds kIdleTimeout{8};
// TCP frames waiting for room in the query budget, in each of its lines.
// Past it a connection whose frame does not fit is closed unread, as a full
// accept queue would refuse it: waiting connections hold memory too, and
// their deadlines stand still.
inline constexpr std::size_t kMaxFramesWaiting = 1024;
// A client that does not read its replies loses its connection after this.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// After the last frame of a connection: how long what the client still sends
// is discarded, so that closing does not reset the connection under replies
// not yet delivered.
inline constexpr std::chrono::seconds kLingerTimeout{2};

class Listener {
 public:
  virtual ~Listener() = default;
  // Opens the socket and serves until shut down. Returns the opening
  // failure at once, the receive or accept failure that ended serving, or
  // nothing after a shut-down.
  virtual asio::awaitable<Error> serve() = 0;
  // Stops taking queries and returns when every task has ended; a
  // not-started failure at once when the listener is not serving.
  virtual asio::awaitable<Error> shutDown() = 0;
};

class UdpListener final : public Listener {
 public:
  UdpListener(asio::io_context& io, std::string addr, const RouteTable& routes, QueryBudget& budget);
  asio::awaitable<Error> serve() override;
  asio::awaitable<Error> shutDown() override;

 private:
  asio::awaitable<void> serveDatagram(std::string bytes, asio::ip::udp::endpoint peer, QueryBudget::Held held);

  asio::io_context& io_;
  std::string addr_;
  const RouteTable& routes_;
  QueryBudget& budget_;
  asio::ip::udp::socket sock_;
  bool started_ = false;
  QueryBudget::Waiter* waiting_ = nullptr;  // the serving loop's, while it waits for room
  TaskGroup tasks_;
  Event stopped_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(asio::io_context& io, std::string addr, const RouteTable& routes, QueryBudget& budget);
  ~TcpListener() override;
  asio::awaitable<Error> serve() override;
  asio::awaitable<Error> shutDown() override;

  struct Conn;

 private:
  // `guard` holds the task's place in tasks_ from before it was spawned.
  asio::awaitable<void> serveConn(std::shared_ptr<Conn> c, TaskGuard guard);

  asio::io_context& io_;
  std::string addr_;
  const RouteTable& routes_;
  QueryBudget& budget_;
  asio::ip::tcp::acceptor acceptor_;
  bool started_ = false;
  std::unordered_set<Conn*> conns_;
  TaskGroup tasks_;
  Event stopped_;
};

// Splits "host:port" (IPv6 hosts in brackets); an empty address is port 53
// on all local addresses. Exposed for tests.
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace dnsfront
