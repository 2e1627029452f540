#include "platform/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// How long one write waits for a non-blocking stream to drain before the
// rest of the text is dropped: a stalled reader must not hang every task
// that logs.
constexpr int kDrainWaitMs = 1000;

}  // namespace

void initConsole() {}

void write(Stream s, std::string_view text) {
  const int fd = s == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, kDrainWaitMs);
      } while (rc < 0 && errno == EINTR);
      if (rc > 0) continue;
    }
    return;
  }
}

}  // namespace platform
