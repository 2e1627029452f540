#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "platform/test_support.hpp"

namespace platform {
namespace {

using std::chrono::seconds;

// Runs wait() on a fresh loop, sending the given signals first (before the
// wait, or from inside the loop once it waits), for at most 5 s.
std::optional<int> firstSignal(const std::vector<int>& signals, bool beforeWait) {
  asio::io_context io;
  StopSignals stop(io);
  EXPECT_FALSE(stop.arm());
  std::optional<int> got;
  if (beforeWait) {
    for (int s : signals) testing::sendStopSignal(s);
  } else {
    asio::post(io, [&] {
      for (int s : signals) testing::sendStopSignal(s);
    });
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await stop.wait(); }, asio::detached);
  for (int i = 0; i < 50 && !got; ++i) io.run_for(std::chrono::milliseconds(100));
  return got;
}

struct Row {
  const char* name;
  std::vector<int> signals;
  bool beforeWait;
  int want;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Deliver : public ::testing::TestWithParam<Row> {};

TEST_P(Deliver, FirstSignalOnly) {
  EXPECT_EQ(firstSignal(GetParam().signals, GetParam().beforeWait), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Deliver,
    ::testing::Values(Row{"interrupt", {kInterrupt}, false, kInterrupt},
                      Row{"termination", {kTermination}, false, kTermination},
                      Row{"came_before_the_wait", {kInterrupt}, true, kInterrupt},
                      Row{"later_ones_dropped", {kInterrupt, kTermination, kInterrupt}, false, kInterrupt},
                      Row{"termination_first", {kTermination, kInterrupt}, true, kTermination}),
    [](const auto& i) { return std::string(i.param.name); });

// After the first signal has been taken, more of them neither end the
// process nor reach a later wait.
TEST(StopSignals, LaterSignalsHaveNoEffect) {
  asio::io_context io;
  StopSignals stop(io);
  ASSERT_FALSE(stop.arm());
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await stop.wait());
        testing::sendStopSignal(kTermination);
        testing::sendStopSignal(kInterrupt);
        got.push_back(co_await stop.wait());
      },
      asio::detached);
  testing::sendStopSignal(kInterrupt);
  for (int i = 0; i < 50 && got.size() < 2; ++i) io.run_for(std::chrono::milliseconds(100));
  io.run_for(std::chrono::milliseconds(200));  // let anything late arrive
  EXPECT_EQ(got, (std::vector<int>{kInterrupt, kInterrupt}));
}

}  // namespace
}  // namespace platform
