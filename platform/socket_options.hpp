// Socket options the operating system asks for, applied to sockets that
// the DNS listeners and the fallback client open themselves.
#pragma once

#include <cstddef>

#include <asio/ip/udp.hpp>

#include "base/result.hpp"

namespace platform {

// A socket as the system sees it: an int, or a SOCKET on Windows, where
// Asio's native_handle() returns a wrapper that converts to it.
using NativeSocket = asio::detail::socket_type;

enum class Transport { udp, tcp };

// Call on every UDP socket right after it is opened: the listener's and
// each fallback exchange's. On Windows an ICMP port-unreachable would
// otherwise fail the socket's next receive with a connection reset
// (SIO_UDP_CONNRESET is switched off); elsewhere it does nothing.
[[nodiscard]] base::Error prepareUdpSocket(NativeSocket s);

// Call on a listening socket after it is opened and before bind, so that a
// port another socket holds fails the bind instead of being shared.
// POSIX: TCP gets SO_REUSEADDR (a restart must not wait out TIME_WAIT);
// UDP gets nothing, as SO_REUSEADDR would let two sockets share the port.
// Windows: SO_EXCLUSIVEADDRUSE on both, and never SO_REUSEADDR, which there
// lets a socket bind over a port in use.
[[nodiscard]] base::Error prepareListenSocket(NativeSocket s, Transport t);

// The buffer to receive one datagram into when the caller accepts at most
// `limit` bytes and must see a longer one as longer (a reply larger than a
// query allowed): POSIX, limit + 1 (the rest is cut off). Windows: room for
// any UDP datagram. A datagram that does not fit ends the receive with
// WSAEMSGSIZE, a warning status whose completion can still be queued after
// Asio has completed the operation; under wine that second completion
// reaches a freed coroutine frame and the agent crashes (e2e: a fallback
// that answers with an oversized datagram).
std::size_t datagramReceiveSize(std::size_t limit);

// Asks for a receive buffer of at least `bytes` on a listening UDP socket,
// so that a burst of queries waits in the kernel instead of being dropped
// while the loop is busy. Best effort: the system may grant less.
void enlargeReceiveBuffer(NativeSocket s, int bytes);

}  // namespace platform
