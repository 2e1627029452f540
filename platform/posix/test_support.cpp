/*
 * Captures a standard stream by pointing its descriptor at a temporary file until finish()
 * restores it and reads the file back; also raises signals and sets the time zone for tests.
 */
#include "platform/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "platform/local_time.hpp"

namespace platform::testing {

struct StreamCapture::Impl {
  int target = -1;
  int saved = -1;
  int file = -1;
  std::string path;
};

StreamCapture::StreamCapture(Stream s) : impl_(std::make_unique<Impl>()) {
  impl_->target = s == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  std::string tmpl = ::testing::TempDir() + "platform_test_XXXXXX";
  impl_->file = ::mkstemp(tmpl.data());
  EXPECT_GE(impl_->file, 0);
  impl_->path = tmpl;
  impl_->saved = ::dup(impl_->target);
  EXPECT_EQ(::dup2(impl_->file, impl_->target), impl_->target);
}

StreamCapture::~StreamCapture() {
  (void)finish();
  ::close(impl_->file);
  ::unlink(impl_->path.c_str());
}

std::string StreamCapture::finish() {
  if (impl_->saved >= 0) {
    ::dup2(impl_->saved, impl_->target);
    ::close(impl_->saved);
    // Marks the stream as restored, so a repeated finish(), as from the destructor, only rereads
    // the file.
    impl_->saved = -1;
  }
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // Writes through the duplicate moved the shared file offset, so reading keeps its own, from 0.
    const ssize_t n = ::pread(impl_->file, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

void sendStopSignal(int signo) { ::raise(signo); }

// POSIX TZ offsets count hours west: 01:00 UTC becomes 22:00 the day before.
void useZoneWest3() {
  ::setenv("TZ", "<-03>3", 1);
  loadTimeZone();
}

}  // namespace platform::testing
