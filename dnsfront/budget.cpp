#include "dnsfront/budget.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace dnsfront {

QueryBudget::Waiter::~Waiter() {
  if (state_ == State::waiting) {
    budget_->unlink(*this);
  } else if (state_ == State::granted) {
    budget_->give(QueryBudget::cost(size_));
  }
}

asio::awaitable<QueryBudget::Held> QueryBudget::take(Waiter& w) {
  if (Held h = tryTake(w.size_)) co_return h;
  Line& line = lineFor(w.size_);
  w.budget_ = this;
  w.state_ = Waiter::State::waiting;
  w.prev_ = line.tail;
  w.next_ = nullptr;
  (line.tail ? line.tail->next_ : line.head) = &w;
  line.tail = &w;
  ++line.count;
  w.wake_.expires_at(asio::steady_timer::time_point::max());
  while (w.state_ == Waiter::State::waiting) {
    (void)co_await w.wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (w.state_ != Waiter::State::granted) {
    w.state_ = Waiter::State::idle;
    co_return Held{};
  }
  w.state_ = Waiter::State::idle;  // the share is the Held's from here
  co_return Held(this, cost(w.size_));
}

void QueryBudget::cancel(Waiter& w) {
  if (w.state_ != Waiter::State::waiting) return;
  unlink(w);
  w.state_ = Waiter::State::cancelled;
  w.wake_.cancel();
}

void QueryBudget::unlink(Waiter& w) {
  Line& line = lineFor(w.size_);
  (w.prev_ ? w.prev_->next_ : line.head) = w.next_;
  (w.next_ ? w.next_->prev_ : line.tail) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  --line.count;
}

// Each line in order: a head that does not fit holds back the rest of its
// line, so that large queries are not passed for ever by smaller ones. The
// share is counted here, when granted, so that no later tryTake takes the
// room before the waiter's coroutine runs again.
void QueryBudget::grantWaiting() {
  for (Line* line : {&small_, &large_}) {
    while (Waiter* w = line->head) {
      if (!fits(w->size_)) break;
      unlink(*w);
      used_ += cost(w->size_);
      w->state_ = Waiter::State::granted;
      w->wake_.cancel();
    }
  }
}

}  // namespace dnsfront
