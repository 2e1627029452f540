#include "platform/win/console_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/stop_signals.hpp"

namespace platform::win {
namespace {

struct EventRow {
  const char* name;
  DWORD event;
  int want;
};

void PrintTo(const EventRow& r, std::ostream* os) { *os << r.name; }

class Mapping : public ::testing::TestWithParam<EventRow> {};

TEST_P(Mapping, EventToSignal) { EXPECT_EQ(stopSignalFor(GetParam().event), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Rows, Mapping,
                         ::testing::Values(EventRow{"ctrl_c", CTRL_C_EVENT, kInterrupt},
                                           EventRow{"ctrl_break", CTRL_BREAK_EVENT, kInterrupt},
                                           EventRow{"close", CTRL_CLOSE_EVENT, kTermination},
                                           EventRow{"logoff", CTRL_LOGOFF_EVENT, kTermination},
                                           EventRow{"shutdown", CTRL_SHUTDOWN_EVENT, kTermination},
                                           EventRow{"unknown_event", 7, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

// An event the agent does not handle goes on to the system's default.
TEST(Handler, OtherEventsAreLeftToTheSystem) { EXPECT_FALSE(onConsoleEvent(7)); }

TEST(Handler, InterruptIsTakenAndReturns) { EXPECT_TRUE(onConsoleEvent(CTRL_BREAK_EVENT)); }

// For close, logoff and shutdown the system ends the process as soon as the
// handler returns, so it passes the signal on and then stays put.
TEST(Handler, TerminationDeliversAndThenBlocks) {
  asio::io_context io;
  StopSignals stop(io);
  ASSERT_FALSE(stop.arm());
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned] {
    (void)onConsoleEvent(CTRL_LOGOFF_EVENT);
    returned->store(true);
  }).detach();
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await stop.wait(); }, asio::detached);
  for (int i = 0; i < 50 && !got; ++i) io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got, kTermination);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned->load());
}

}  // namespace
}  // namespace platform::win
