/*
 * Windows side of the test helpers. A capture swaps the process's standard handle for a temporary
 * file, which works for writers that ask GetStdHandle on every call, as the console code does.
 * Stop signals are made by calling the console handler on a new thread.
 */
#include "platform/test_support.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/local_time.hpp"
#include "platform/stop_signals.hpp"
#include "platform/win/console_events.hpp"

namespace platform::testing {

struct StreamCapture::Impl {
  DWORD which = 0;
  HANDLE saved = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool active = false;
};

StreamCapture::StreamCapture(Stream s) : impl_(std::make_unique<Impl>()) {
  impl_->which = s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  char dir[MAX_PATH];
  char path[MAX_PATH];
  EXPECT_GT(::GetTempPathA(MAX_PATH, dir), 0u);
  EXPECT_NE(::GetTempFileNameA(dir, "plt", 0, path), 0u);
  impl_->file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_NE(impl_->file, INVALID_HANDLE_VALUE);
  // Saved before the swap, or finish() would put the file back instead of the stream.
  impl_->saved = ::GetStdHandle(impl_->which);
  EXPECT_TRUE(::SetStdHandle(impl_->which, impl_->file));
  impl_->active = true;
}

StreamCapture::~StreamCapture() {
  (void)finish();
  // Closing the handle also deletes the file.
  if (impl_->file != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->file);
}

std::string StreamCapture::finish() {
  if (impl_->active) {
    ::SetStdHandle(impl_->which, impl_->saved);
    impl_->active = false;
  }
  // A repeated call restores nothing but reads the file from its start again.
  std::string out;
  if (impl_->file == INVALID_HANDLE_VALUE) return out;
  ::SetFilePointer(impl_->file, 0, nullptr, FILE_BEGIN);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(impl_->file, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void sendStopSignal(int signo) {
  if (signo == kTermination) {
    // Never returns, like the system's thread for a close event: wait
    // until it has handed the event on, so that a later signal cannot
    // overtake it.
    const unsigned before = win::consoleEventsOffered();
    std::thread([] { (void)win::onConsoleEvent(CTRL_CLOSE_EVENT); }).detach();
    for (int i = 0; i < 5000 && win::consoleEventsOffered() == before; ++i) ::Sleep(1);
    return;
  }
  // An interrupt's handler returns, so joining is enough to know it was handed on.
  std::thread([] { (void)win::onConsoleEvent(CTRL_C_EVENT); }).join();
}

void useZoneWest3() {
  ::_putenv_s("TZ", "XXX3");
  // The runtime keeps the zone it has read, so the new TZ counts only after this. Positive offsets
  // lie west: 12:00 UTC becomes 09:00.
  loadTimeZone();
}

}  // namespace platform::testing
