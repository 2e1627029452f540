// The fallback client: one plain DNS exchange over UDP with a fresh socket
// per call, bounded by one overall time limit.
#pragma once

#include <chrono>
#include <string_view>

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

 private:
  asio::io_context& io_;
  std::chrono::milliseconds timeout_;
};

// The receive size for a reply to this query: the payload size advertised
// by its last OPT record when that is at least 512, else 512.
std::size_t receiveSize(const dns::Message& query);

}  // namespace agent
