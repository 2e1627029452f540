#include "platform/socket_options.hpp"

#include <winsock2.h>
#include <mswsock.h>

#include <string>

namespace platform {
namespace {

// The project's own texts: the system's come in the user's language and
// ANSI code page, not in UTF-8.
base::Error failure(const char* call) {
  return {base::ErrKind::io, std::string(call) + ": Winsock error " + std::to_string(::WSAGetLastError())};
}

}  // namespace

base::Error prepareUdpSocket(NativeSocket s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) ==
      SOCKET_ERROR) {
    return failure("WSAIoctl SIO_UDP_CONNRESET");
  }
  return {};
}

base::Error prepareListenSocket(NativeSocket s, Transport) {
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) ==
      SOCKET_ERROR) {
    return failure("setsockopt SO_EXCLUSIVEADDRUSE");
  }
  return {};
}

std::size_t datagramReceiveSize(std::size_t limit) {
  constexpr std::size_t kLargestDatagram = 65535;  // the UDP length field's limit (RFC 768)
  return limit + 1 > kLargestDatagram ? limit + 1 : kLargestDatagram;
}

void enlargeReceiveBuffer(NativeSocket s, int bytes) {
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

}  // namespace platform
