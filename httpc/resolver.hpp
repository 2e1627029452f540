// The addresses of the hosts the HTTP client connects to, found without the
// system's resolver: the computer's DNS setting points at the agent, so a
// getaddrinfo for the cloud's name would come back to the agent and wait on
// the very connection that needs it. Order: an IP literal as it is;
// "localhost" and names under ".localhost" as loopback (RFC 6761 6.3); the
// hosts file; then a lookup of our own, A and AAAA at once, at the plain
// name server the agent falls back on (the LookupWire below, UDP in
// lookup_udp.cpp).
//
// Owned by the engine (engine.hpp), which asks before it opens a
// connection; everything runs on the engine's loop. No timer and no socket
// of its own, and the clock is given: the tests drive it with a fake wire
// and a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>

#include "base/result.hpp"
#include "dns/message.hpp"
#include "httpc/hosts.hpp"
#include "httpc/lookup.hpp"

namespace httpc {

// Names whose answers are kept, lookups in flight at once (a redirect can
// name any host), and how long an answer is kept: its TTL within
// [kTtlFloor, kTtlCeiling], a hosts-file entry kHostsKept before the file
// is read again. An answer past its time is still used (RFC 8767 serve-
// stale) for up to kServeStaleFor while a lookup in the background renews
// it, so that no connection waits on a renewal; after a renewal failed the
// next is tried kStaleRetry later (RFC 8767 5: a failure recheck timer).
inline constexpr std::size_t kNamesKept = 16;
inline constexpr std::size_t kLookupsAtOnce = 16;
inline constexpr auto kTtlFloor = std::chrono::seconds(30);
inline constexpr auto kTtlCeiling = std::chrono::hours(1);
inline constexpr auto kHostsKept = std::chrono::seconds(30);
inline constexpr auto kServeStaleFor = std::chrono::hours(24);
inline constexpr auto kStaleRetry = std::chrono::seconds(30);

// The seam below the resolver: one lookup of a name at the name server.
class LookupWire {
 public:
  virtual ~LookupWire() = default;
  using Done = std::function<void(LookupResult)>;
  // Asks for the name's A and AAAA records; calls done exactly once,
  // later (never from inside ask), unless the wire is destroyed first.
  virtual void ask(const dns::Name& name, Done done) = 0;
};

// The real wire: UDP to `server` ("ip:port", "[ip6]:port") on the loop,
// at most kLookupTimeout per lookup (lookup_udp.cpp). Fails when the text
// is not an IP address and port.
inline constexpr auto kLookupTimeout = std::chrono::seconds(2);
// RFC 8305 3: once one family has answered with addresses, the other is
// waited for this long at most.
inline constexpr auto kResolutionDelay = std::chrono::milliseconds(50);
base::Result<std::unique_ptr<LookupWire>> makeUdpLookupWire(asio::io_context& io, std::string_view server);

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(base::Result<Addresses>)>;

  struct Settings {
    platform::FilePath hostsFile;
    std::string server;       // the name server as configured, for the error texts
    std::string serverError;  // non-empty: no wire; why lookups cannot be made
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  Resolver(std::unique_ptr<LookupWire> wire, Settings settings);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Either the addresses (or why there are none) at once, or later: then
  // `done` is called exactly once, never from inside resolve, unless the
  // resolver is destroyed first. A name already known is answered at once,
  // stale ones included. Failures read
  // "lookup <host> via <server>: <cause>".
  struct Resolution {
    bool later = false;
    base::Result<Addresses> now;  // when !later
  };
  Resolution resolve(std::string_view host, Done done);

 private:
  struct Kept {
    Addresses addrs;
    Clock::time_point expires{};
    Clock::time_point used{};
    Clock::time_point retryAt{};  // no renewal before (after one failed)
    bool fromHosts = false;
  };
  struct Flight {
    std::vector<Done> waiters;  // empty: a renewal in the background
  };

  void keep(const std::string& key, Addresses addrs, Clock::duration ttl, bool fromHosts, Clock::time_point now);
  [[nodiscard]] bool start(const std::string& key, const dns::Name& name);
  void landed(const std::string& key, LookupResult r);
  base::Error failure(const std::string& key, std::string_view cause) const;

  std::unique_ptr<LookupWire> wire_;
  Settings settings_;
  std::unordered_map<std::string, Kept> kept_;
  std::unordered_map<std::string, Flight> flights_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace httpc
