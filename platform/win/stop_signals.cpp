#include "platform/stop_signals.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <asio/post.hpp>

#include "platform/stop_queue.hpp"
#include "platform/win/console_events.hpp"

namespace platform {
namespace detail {

struct StopState : std::enable_shared_from_this<StopState> {
  explicit StopState(asio::io_context& io) : io(io), queue(io) {}

  // From the system's handler thread. Never blocks: only the first signal
  // is handed to the loop, the queue being full for every later one.
  void offer(int signo) {
    if (offered.exchange(true)) return;
    asio::post(io, [w = weak_from_this(), signo] {
      if (auto s = w.lock()) s->queue.deliver(signo);
    });
  }

  asio::io_context& io;
  StopQueue queue;
  std::atomic<bool> offered{false};
};

}  // namespace detail

namespace {

// The armed source, read by the handler on the system's threads.
std::mutex armedMu;
std::weak_ptr<detail::StopState> armed;
bool registered = false;
std::atomic<unsigned> offered{0};

}  // namespace

namespace win {

int stopSignalFor(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return kInterrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kTermination;
    default:
      return 0;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int signo = stopSignalFor(event);
  if (signo == 0) return FALSE;
  {
    std::lock_guard lock(armedMu);
    if (auto s = armed.lock()) s->offer(signo);
  }
  offered.fetch_add(1);
  if (signo == kTermination) {
    // Returning would let the system end the process at once, before the
    // stop sequence has run; it ends this thread with the process (or at
    // its own time limit for these events).
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;
}

unsigned consoleEventsOffered() { return offered.load(); }

}  // namespace win

StopSignals::StopSignals(asio::io_context& io) : state_(std::make_shared<detail::StopState>(io)) {}

StopSignals::~StopSignals() {
  // The handler stays registered: the events stay taken for the rest of the
  // process's life, and nothing is delivered any more.
  std::lock_guard lock(armedMu);
  if (armed.lock() == state_) armed.reset();
}

base::Error StopSignals::arm() {
  std::lock_guard lock(armedMu);
  armed = state_;
  if (registered) return {};
  if (!::SetConsoleCtrlHandler(win::onConsoleEvent, TRUE)) {
    armed.reset();
    return {base::ErrKind::io, "SetConsoleCtrlHandler: error " + std::to_string(::GetLastError())};
  }
  registered = true;
  return {};
}

asio::awaitable<int> StopSignals::wait() {
  std::shared_ptr<detail::StopState> s = state_;
  co_return co_await s->queue.wait();
}

}  // namespace platform
