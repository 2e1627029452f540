// The fallback client: one plain DNS exchange over UDP with a fresh socket
// per call, bounded by one overall time limit.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/result.hpp"
#include "dns/message.hpp"

namespace agent {

class UdpClient {
 public:
  UdpClient(asio::io_context& io, std::chrono::milliseconds timeout) : io_(io), timeout_(timeout) {}

  // Sends the query to `addr` ("host:port") and returns the first reply that
  // carries the query's message ID. Replies of other IDs are dropped and the
  // wait goes on under the same deadline.
  asio::awaitable<base::Result<dns::Message>> exchange(const dns::Message& query, std::string_view addr) const;

  struct Pending;  // one exchange's socket, resolver and deadline flag

 private:
  asio::io_context& io_;
  std::chrono::milliseconds timeout_;
  // Every exchange receives into this one buffer once its datagram is
  // there and decodes it before it waits again; one loop, one thread, so
  // no two exchanges ever use it at once.
  mutable std::vector<char> receiveBuffer_ = std::vector<char>(65536);
};

// The receive size for a reply to this query: the payload size advertised
// by its last OPT record when that is at least 512, else 512.
std::size_t receiveSize(const dns::Message& query);

}  // namespace agent
