// The memory that queries in flight may hold, one budget for both
// listeners. A query takes its share before the listener reads it (TCP) or
// starts its task (UDP) and gives it back once its handler has returned.
// Past the budget the listeners stop reading, so that what does not fit
// waits in the kernel's socket buffers, or is dropped there, as on any busy
// server, never in the agent. Owned by main, which outlives both listeners;
// lives on the one event loop, so it needs no lock.
#pragma once

#include <cstddef>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace dnsfront {

// All queries in flight together, by the cost below. While its exchange
// lasts a query is held twice (decoded, and encoded for its upstream), so
// the memory they hold stays within about twice this.
inline constexpr std::size_t kQueryBudget = std::size_t(32) << 20;
// The part of the budget that only queries of at most kSmallQuery bytes (as
// an ordinary client sends, the UDP limit) may take: a flood of large TCP
// queries leaves it to them.
inline constexpr std::size_t kSmallQueryShare = std::size_t(8) << 20;
inline constexpr std::size_t kSmallQuery = 512;
// What a query in flight holds besides its bytes (its tasks, its decoded
// form's bookkeeping, its HTTP/2 stream: about 7.4 KiB measured for a
// query held at the cloud), so that a flood of small queries is bounded
// too.
inline constexpr std::size_t kQueryOverhead = 8192;

class QueryBudget {
 public:
  class Held;
  class Waiter;

  explicit QueryBudget(std::size_t total = kQueryBudget, std::size_t smallShare = kSmallQueryShare)
      : total_(total), largeLimit_(total - smallShare) {}
  QueryBudget(const QueryBudget&) = delete;
  QueryBudget& operator=(const QueryBudget&) = delete;

  static constexpr std::size_t cost(std::size_t size) { return size + kQueryOverhead; }

  // The share of a query of `size` bytes, at once when it fits and no
  // query of its kind waits before it; else an empty Held.
  Held tryTake(std::size_t size);
  // The same, waiting in line for room when need be. Small queries have a
  // line of their own, served first; each line in order of arrival. An
  // empty Held when the wait was cancelled.
  asio::awaitable<Held> take(Waiter& w);
  // Ends a wait at once (shut-down): its take() gives an empty Held.
  void cancel(Waiter& w);

  std::size_t used() const { return used_; }
  // How many wait in the line that a query of `size` bytes would join.
  std::size_t waiting(std::size_t size) const { return (size <= kSmallQuery ? small_ : large_).count; }

 private:
  struct Line {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    std::size_t count = 0;
  };

  bool fits(std::size_t size) const {
    return used_ + cost(size) <= (size <= kSmallQuery ? total_ : largeLimit_);
  }
  Line& lineFor(std::size_t size) { return size <= kSmallQuery ? small_ : large_; }
  void give(std::size_t c) {
    used_ -= c;
    if (small_.head || large_.head) grantWaiting();
  }
  void grantWaiting();
  void unlink(Waiter& w);

  std::size_t total_;
  std::size_t largeLimit_;
  std::size_t used_ = 0;
  Line small_;
  Line large_;
};

// A share taken; given back when destroyed.
class QueryBudget::Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept : b_(std::exchange(o.b_, nullptr)), cost_(o.cost_) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      b_ = std::exchange(o.b_, nullptr);
      cost_ = o.cost_;
    }
    return *this;
  }
  ~Held() { release(); }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  friend class QueryBudget;
  Held(QueryBudget* b, std::size_t c) : b_(b), cost_(c) {}
  void release() {
    if (b_) std::exchange(b_, nullptr)->give(cost_);
  }

  QueryBudget* b_ = nullptr;
  std::size_t cost_ = 0;
};

// One query waiting for room, in the frame of the coroutine that waits.
// Destroyed while in line (its coroutine destroyed), it leaves the line and
// gives back a share granted to it.
class QueryBudget::Waiter {
 public:
  Waiter(const asio::any_io_executor& ex, std::size_t size) : wake_(ex), size_(size) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

 private:
  friend class QueryBudget;
  enum class State { idle, waiting, granted, cancelled };

  asio::steady_timer wake_;
  std::size_t size_;
  State state_ = State::idle;
  QueryBudget* budget_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

inline QueryBudget::Held QueryBudget::tryTake(std::size_t size) {
  if (lineFor(size).head || !fits(size)) return {};
  used_ += cost(size);
  return Held(this, cost(size));
}

}  // namespace dnsfront
