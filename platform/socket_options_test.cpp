#include "platform/socket_options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace platform {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Opens, prepares and binds a listening socket of either transport; for TCP
// it also listens. Returns the bind's (or listen's) error.
template <class Socket>
std::error_code bindListener(Socket& s, unsigned short port, Transport t, bool reuseAddress) {
  std::error_code ec;
  s.open(Socket::protocol_type::v4(), ec);
  if (ec) return ec;
  EXPECT_FALSE(prepareListenSocket(s.native_handle(), t));
  // What another program would try to share the port with.
  if (reuseAddress) s.set_option(asio::socket_base::reuse_address(true), ec);
  s.bind(typename Socket::endpoint_type(kLoopback, port), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    if (!ec) s.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

struct TakenRow {
  const char* name;
  Transport transport;
  bool secondReusesAddress;
};

void PrintTo(const TakenRow& r, std::ostream* os) { *os << r.name; }

// A port the agent already holds is reported taken to the next socket,
// prepared the same way or asking to share it, so that the listener's
// port-taken outcomes happen instead of two programs splitting the queries.
class PortTaken : public ::testing::TestWithParam<TakenRow> {};

template <class Socket>
void expectTaken(Transport t, bool reuse) {
  asio::io_context io;
  Socket first(io);
  ASSERT_FALSE(bindListener(first, 0, t, false));
  const unsigned short port = first.local_endpoint().port();
  Socket second(io);
  const std::error_code ec = bindListener(second, port, t, reuse);
  // Windows may refuse a socket asking to share with "access denied".
  if (reuse) {
    EXPECT_TRUE(ec);
  } else {
    EXPECT_EQ(ec, asio::error::address_in_use);
  }
}

TEST_P(PortTaken, SecondBindFails) {
  if (GetParam().transport == Transport::udp) {
    expectTaken<udp::socket>(Transport::udp, GetParam().secondReusesAddress);
  } else {
    expectTaken<tcp::acceptor>(Transport::tcp, GetParam().secondReusesAddress);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PortTaken,
                         ::testing::Values(TakenRow{"udp_prepared_alike", Transport::udp, false},
                                           TakenRow{"udp_asking_to_share", Transport::udp, true},
                                           TakenRow{"tcp_prepared_alike", Transport::tcp, false},
                                           TakenRow{"tcp_asking_to_share", Transport::tcp, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The listener's shape: an unconnected UDP socket replies to a client whose
// port has closed meanwhile. The ICMP port-unreachable that comes back must
// not fail the socket's next receive (on Windows it would, as a connection
// reset, without SIO_UDP_CONNRESET switched off).
TEST(UdpSocket, ReplyToAClosedPortDoesNotFailTheNextReceive) {
  asio::io_context io;
  udp::socket server(io, udp::v4());
  ASSERT_FALSE(prepareUdpSocket(server.native_handle()));
  ASSERT_FALSE(prepareListenSocket(server.native_handle(), Transport::udp));
  server.bind(udp::endpoint(kLoopback, 0));

  udp::endpoint gone;
  {
    udp::socket client(io, udp::endpoint(kLoopback, 0));
    gone = client.local_endpoint();
  }
  server.send_to(asio::buffer("reply", 5), gone);

  udp::socket client(io, udp::endpoint(kLoopback, 0));
  client.send_to(asio::buffer("query", 5), server.local_endpoint());

  char buf[16];
  udp::endpoint from;
  std::error_code ec;
  std::size_t n = 0;
  server.async_receive_from(asio::buffer(buf), from, [&](std::error_code e, std::size_t k) {
    ec = e;
    n = k;
  });
  for (int i = 0; i < 30 && n == 0 && !ec; ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "query");
  EXPECT_EQ(from, client.local_endpoint());
}

}  // namespace
}  // namespace platform
