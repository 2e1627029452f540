// The few things of the connection layer that touch the operating system
// below Asio: one non-blocking send and handing freed heap back. Everything
// above (framing, the pool, TLS) uses these and Asio's types only.
#pragma once

#include <cstddef>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace httpc {

// Sends what the (non-blocking) socket takes now, without raising SIGPIPE
// when the server has closed (Asio passes MSG_NOSIGNAL where the system has
// it; Windows sockets raise no signal). would_block: nothing was taken.
std::size_t sendSome(asio::ip::tcp::socket& sock, std::string_view bytes, asio::error_code& ec);

// Returns the heap that a burst left free to the system, where the C
// library can (glibc's malloc_trim); elsewhere nothing.
void releaseFreeHeap();

}  // namespace httpc
