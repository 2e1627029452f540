/*
 * Hands the caller's bytes to a single Asio send and asks glibc to trim its heap.
 */
#include "httpc/net.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace httpc {

std::size_t sendSome(asio::ip::tcp::socket& sock, std::string_view bytes, asio::error_code& ec) {
  return sock.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
}

void releaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace httpc
