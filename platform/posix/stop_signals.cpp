#include "platform/stop_signals.hpp"

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <asio/signal_set.hpp>

#include "platform/stop_queue.hpp"

namespace platform {
namespace detail {

struct StopState : std::enable_shared_from_this<StopState> {
  explicit StopState(asio::io_context& io) : io(io), queue(io) {}

  // Every signal is taken, so none falls back to the default action; only
  // the first reaches the queue.
  void listen() {
    set->async_wait([w = weak_from_this()](const std::error_code& ec, int signo) {
      if (ec) return;  // the set is gone
      if (auto s = w.lock()) {
        s->queue.deliver(signo);
        s->listen();
      }
    });
  }

  asio::io_context& io;
  StopQueue queue;
  std::optional<asio::signal_set> set;
};

}  // namespace detail

StopSignals::StopSignals(asio::io_context& io) : state_(std::make_shared<detail::StopState>(io)) {}

StopSignals::~StopSignals() = default;

base::Error StopSignals::arm() {
  if (state_->set) return {};
  state_->set.emplace(state_->io);
  for (int signo : {SIGINT, SIGTERM}) {
    std::error_code ec;
    state_->set->add(signo, ec);
    if (ec) return {base::ErrKind::io, "signal " + std::to_string(signo) + ": " + ec.message()};
  }
  state_->listen();
  return {};
}

asio::awaitable<int> StopSignals::wait() {
  // The state outlives a wait that the caller abandons mid-way.
  std::shared_ptr<detail::StopState> s = state_;
  co_return co_await s->queue.wait();
}

}  // namespace platform
