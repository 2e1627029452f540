/*
 * Changes two process-wide settings, both best effort: failures go unreported.
 */
#include "platform/process.hpp"

#include <sys/resource.h>

#include <csignal>

namespace platform {

void prepareProcess() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Writes to a closed pipe now fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
