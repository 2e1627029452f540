// Counts running tasks and lets a coroutine wait until none is left. Lives on
// the one event loop, so it needs no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace dnsfront {

class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& ex) : idle_(ex, asio::steady_timer::time_point::max()) {}

  void enter() { ++count_; }
  void leave() {
    if (--count_ == 0) idle_.cancel();
  }
  std::size_t count() const { return count_; }

  // Returns once the count is zero.
  asio::awaitable<void> drained() {
    while (count_ != 0) {
      (void)co_await idle_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  std::size_t count_ = 0;
  asio::steady_timer idle_;
};

// Leaves the group when the task's frame ends, on every path.
class TaskGuard {
 public:
  explicit TaskGuard(TaskGroup& g) : g_(&g) {}
  TaskGuard(TaskGuard&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() {
    if (g_) g_->leave();
  }

 private:
  TaskGroup* g_;
};

// Raised once; any number of coroutines may wait for it.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    t_.cancel();
  }
  bool isSet() const { return set_; }
  asio::awaitable<void> wait() {
    while (!set_) (void)co_await t_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  bool set_ = false;
  asio::steady_timer t_;
};

}  // namespace dnsfront
