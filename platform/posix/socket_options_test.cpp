#include "platform/socket_options.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace platform {
namespace {

using asio::ip::tcp;

// A restarted agent gets its TCP port back while connections of the last
// run still wait out TIME_WAIT on it.
TEST(ListenSocket, TcpRebindsOverTimeWait) {
  asio::io_context io;
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor first(io, tcp::v4());
  ASSERT_FALSE(prepareListenSocket(first.native_handle(), Transport::tcp));
  first.bind(any);
  first.listen();
  const tcp::endpoint ep = first.local_endpoint();
  tcp::socket client(io);
  client.connect(ep);
  tcp::socket served = first.accept();
  served.close();  // the server side closes first and keeps TIME_WAIT
  first.close();
  client.close();

  tcp::acceptor second(io, tcp::v4());
  ASSERT_FALSE(prepareListenSocket(second.native_handle(), Transport::tcp));
  std::error_code ec;
  second.bind(ep, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace platform
