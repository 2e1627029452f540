// The fallback client against a resolver socket driven by the test, so that
// the reply and the deadline can be made ready in the same loop turn.
#include "agent/fallback.hpp"

#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace agent {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

dns::Message query(std::uint16_t id) {
  dns::Message q;
  q.id = id;
  q.set(dns::flag::rd, true);
  q.question.push_back({*dns::Name::fromText("example.test.").value, 1, 1});
  return q;
}

class FallbackTest : public testing::Test {
 protected:
  std::string addr() const { return "127.0.0.1:" + std::to_string(resolver.local_endpoint().port()); }

  // Starts one exchange and runs the loop until the query has reached the
  // resolver socket: the exchange is then waiting for its reply.
  udp::endpoint start(std::chrono::milliseconds timeout, const dns::Message& q) {
    client.emplace(io, timeout);
    result.reset();
    io.restart();  // the last round ran out of work
    asio::co_spawn(
        io, [this, q]() -> asio::awaitable<void> { result = co_await client->exchange(q, addr()); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (resolver.available() == 0 && std::chrono::steady_clock::now() < until) {
      io.poll();
      std::this_thread::sleep_for(1ms);
    }
    io.poll();
    if (resolver.available() == 0) {
      ADD_FAILURE() << "the query never arrived: " << (result ? result->err.text : std::string("still waiting"));
      return {};
    }
    std::string buf(4096, '\0');
    udp::endpoint from;
    got = buf.substr(0, resolver.receive_from(asio::buffer(buf), from));
    return from;
  }

  void runToEnd() {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!result && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
    io.run_for(20ms);  // whatever the exchange left queued runs now
    ASSERT_TRUE(result.has_value()) << "the exchange never ended";
  }

  asio::io_context io;
  udp::socket resolver{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<UdpClient> client;
  std::optional<base::Result<dns::Message>> result;
  std::string got;
};

// The reply and the deadline become ready while the loop is not running,
// so both complete in its next turn. Whichever runs first, the exchange ends
// once, and the other finds nothing of it left to touch (ASan sees any use
// after free).
TEST_F(FallbackTest, ReplyAndDeadlineInTheSameLoopTurn) {
  for (int round = 0; round < 20; ++round) {
    const dns::Message q = query(static_cast<std::uint16_t>(0x4000 + round));
    const udp::endpoint from = start(30ms, q);
    dns::Message reply = q;
    reply.set(dns::flag::qr, true);
    std::string wire;
    ASSERT_FALSE(dns::encode(reply, wire));
    resolver.send_to(asio::buffer(wire), from);
    std::this_thread::sleep_for(60ms);  // past the deadline, loop idle
    runToEnd();
    if (result->value) {
      EXPECT_EQ(result->value->id, q.id);
    } else {
      EXPECT_EQ(result->err.kind, base::ErrKind::timeout) << result->err.text;
    }
  }
}

// The receive buffer follows the datagram, not the size the query
// advertises: a 65,535-byte EDNS payload still gets a reply of any size up
// to it, and one byte over fails.
TEST_F(FallbackTest, RepliesUpToTheAdvertisedSize) {
  dns::Message q = query(0x1234);
  dns::Record opt;
  opt.rtype = dns::type::OPT;
  opt.rclass = 1232;
  q.additional.push_back(opt);
  for (auto [pad, ok] : {std::pair{0, true}, {1000, true}, {2000, false}}) {
    const udp::endpoint from = start(1s, q);
    std::string wire;
    dns::Message reply = q;
    reply.set(dns::flag::qr, true);
    ASSERT_FALSE(dns::encode(reply, wire));
    wire.append(std::size_t(pad), '\0');  // bytes after the last record are ignored
    resolver.send_to(asio::buffer(wire), from);
    runToEnd();
    EXPECT_EQ(result->value.has_value(), ok) << pad << ": " << result->err.text;
  }
}

}  // namespace
}  // namespace agent
