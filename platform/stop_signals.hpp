// The stop-signal source: interrupt (2) and termination (15) delivered into
// the event loop. Owned by the main task, which arms it when it starts
// waiting and then waits for the first signal.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/result.hpp"

namespace platform {

inline constexpr int kInterrupt = 2;
inline constexpr int kTermination = 15;

namespace detail {
struct StopState;
}

class StopSignals {
 public:
  // Handles nothing yet: until arm(), the system's default applies.
  explicit StopSignals(asio::io_context& io);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on both signals are taken for the rest of the process's life
  // and never end it themselves: the first one is delivered to wait(), later
  // ones are dropped. On Windows, Ctrl+C and Ctrl+Break are the interrupt;
  // console close, logoff and shutdown are the termination, whose event
  // handler then stays blocked until the process ends.
  [[nodiscard]] base::Error arm();

  // The first signal's number; at once when it came before this call.
  asio::awaitable<int> wait();

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace platform
