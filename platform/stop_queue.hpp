// The stop-signal queue of capacity 1 that both platforms' signal sources
// deliver into. Used on the event loop's thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::detail {

class StopQueue {
 public:
  explicit StopQueue(asio::io_context& io) : wake_(io, asio::steady_timer::time_point::max()) {}

  // The first signal is kept; a signal that finds the queue full is dropped.
  void deliver(int signo) {
    if (signo_ != 0) return;
    signo_ = signo;
    wake_.cancel();
  }

  asio::awaitable<int> wait() {
    while (signo_ == 0) {
      (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return signo_;
  }

 private:
  asio::steady_timer wake_;
  int signo_ = 0;
};

}  // namespace platform::detail
