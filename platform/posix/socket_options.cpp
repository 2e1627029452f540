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

}  // namespace platform
