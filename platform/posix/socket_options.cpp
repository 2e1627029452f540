/*
 * Sets options on the raw descriptor; only a failed SO_REUSEADDR is reported to the caller.
 */
#include "platform/socket_options.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace platform {

base::Error prepareUdpSocket(NativeSocket) { return {}; }

base::Error prepareListenSocket(NativeSocket s, Transport t) {
  if (t == Transport::udp) return {};
  const int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {base::ErrKind::io, "setsockopt: " + std::error_code(errno, std::system_category()).message()};
  }
  return {};
}

// With limit 512, a 600-byte datagram fills all 513 bytes.
std::size_t datagramReceiveSize(std::size_t limit) { return limit + 1; }

void enlargeReceiveBuffer(NativeSocket s, int bytes) {
  int got = 0;
  socklen_t len = sizeof got;
  // A capped request still succeeds, so the size is read back: on Linux, asking 1048576 under a
  // cap of 212992 reads 425984 (doubled) and goes on to the forced call.
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
      ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got >= bytes) {
    return;
  }
#ifdef SO_RCVBUFFORCE
  // Past the system's cap (net.core.rmem_max) for a privileged process.
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
#endif
}

}  // namespace platform
