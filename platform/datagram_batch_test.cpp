#include "platform/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/socket_options.hpp"

namespace platform {
namespace {

using asio::ip::udp;
constexpr std::size_t kLimit = 512;

struct Taken {
  std::string bytes;  // empty for an oversize datagram
  bool oversize;
  unsigned short port;
};

class DatagramBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx.open(udp::v4());
    rx.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    enlargeReceiveBuffer(rx.native_handle(), 1 << 20);
    tx.open(udp::v4());
    tx.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  // Runs receives until `want` datagrams are taken or 2 s pass; the sizes
  // of the receives in `rounds`.
  std::vector<Taken> takeAll(std::size_t want, std::vector<std::size_t>& rounds) {
    std::vector<Taken> got;
    asio::steady_timer guard(io, std::chrono::seconds(2));
    guard.async_wait([&](std::error_code ec) {
      if (!ec) rx.cancel();
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (got.size() < want) {
            const std::error_code ec = co_await batch.receive(rx);
            if (ec) break;
            rounds.push_back(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
              got.push_back({std::string(batch.bytes(i)), batch.oversize(i), batch.peer(i).port()});
            }
          }
          guard.cancel();
        },
        asio::detached);
    io.run();
    io.restart();
    return got;
  }

  asio::io_context io;
  udp::socket rx{io};
  udp::socket tx{io};
  DatagramBatch batch{kLimit};
};

// A burst larger than one batch: every datagram once, in order, the limit
// exactly kept and anything longer marked, not cut and served.
TEST_F(DatagramBatchTest, BurstLargerThanABatchIsTakenWholeInOrder) {
  const std::size_t n = DatagramBatch::kSlots * 2 + 7;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t size = 12 + i;
    if (i % 10 == 3) size = kLimit;      // at the limit: kept
    if (i % 10 == 7) size = kLimit + 1;  // one over: oversize
    if (i == 20) size = 4000;
    std::string d(size, static_cast<char>('a' + i % 26));
    d[0] = static_cast<char>(i);
    tx.send_to(asio::buffer(d), rx.local_endpoint());
    sent.push_back(std::move(d));
  }
  std::vector<std::size_t> rounds;
  const std::vector<Taken> got = takeAll(n, rounds);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const bool over = sent[i].size() > kLimit;
    EXPECT_EQ(got[i].oversize, over);
    if (!over) {
      EXPECT_EQ(got[i].bytes, sent[i]);
    }
    EXPECT_EQ(got[i].port, tx.local_endpoint().port());
  }
  for (std::size_t r : rounds) EXPECT_LE(r, DatagramBatch::kSlots);
}

// After the queue is emptied the next receive waits, and a datagram that
// comes later ends it (nothing is left behind by waiting).
TEST_F(DatagramBatchTest, WaitsForTheNextDatagramAfterTheQueueIsEmpty) {
  for (const char* d : {"first-datagram", "second-datagram"}) {
    std::vector<std::size_t> rounds;
    asio::steady_timer later(io, std::chrono::milliseconds(50));
    later.async_wait([&](std::error_code) { tx.send_to(asio::buffer(std::string(d)), rx.local_endpoint()); });
    const std::vector<Taken> got = takeAll(1, rounds);
    ASSERT_EQ(got.size(), 1u) << d;
    EXPECT_EQ(got[0].bytes, d);
  }
}

}  // namespace
}  // namespace platform
