// Drives one httpc::TlsSession (SChannel) over a blocking Winsock socket to
// 127.0.0.1, for tests/win/tls_check.py. Prints one line per outcome:
//   open alpn=<protocol>        the handshake ended with the server's chain trusted
//   handshake failed: <text>    TlsSession::error()
//   handshake eof | handshake timeout   the server closed or went quiet first
//   reply <n> fnv=<hex>         a whole reply of the echo exchange arrived
//   closed | eof | timeout | read failed: <text>   how the connection ended
//
//   tls_check HOST PORT OFFER_H2 SEND_BYTES READ_CHUNK
//
// HOST is the name checked against the certificate (the socket always goes
// to 127.0.0.1). With SEND_BYTES > 0 the program writes a 4-byte big-endian
// length and that many pattern bytes, then reads a reply framed the same way
// with READ_CHUNK bytes per socket read, and waits for the server's
// close_notify.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpc/tls.hpp"

namespace {

constexpr DWORD kReadTimeoutMs = 10000;

std::uint64_t fnv1a(const std::string& s, std::size_t from) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = from; i < s.size(); ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ull;
  }
  return h;
}

bool sendAll(SOCKET s, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int n = ::send(s, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool flush(SOCKET s, httpc::TlsSession& tls) {
  std::string out;
  tls.takeCiphertext(out);
  return sendAll(s, out);
}

// > 0 bytes fed; 0 the server closed; < 0 a time-out or failure.
int receive(SOCKET s, httpc::TlsSession& tls, std::string& buf) {
  const int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
  if (n > 0) tls.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tls_check HOST PORT OFFER_H2 SEND_BYTES READ_CHUNK\n");
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const bool offerH2 = std::atoi(argv[3]) != 0;
  const std::size_t sendBytes = std::strtoul(argv[4], nullptr, 10);
  std::string buf(std::strtoul(argv[5], nullptr, 10), '\0');
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const DWORD timeout = kReadTimeoutMs;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::printf("connect failed: %d\n", ::WSAGetLastError());
    return 3;
  }

  auto ctx = httpc::makeTlsContext({});
  if (!ctx) {
    std::printf("context failed: %s\n", ctx.err.text.c_str());
    return 3;
  }
  auto tls = (*ctx.value)->newSession(host, false, offerH2);

  for (;;) {
    const httpc::TlsState st = tls->handshake();
    if (!flush(s, *tls)) {
      std::printf("send failed\n");
      return 0;
    }
    if (st == httpc::TlsState::open) break;
    if (st == httpc::TlsState::failed || st == httpc::TlsState::closed) {
      std::printf("handshake failed: %s\n", tls->error().c_str());
      return 0;
    }
    const int n = receive(s, *tls, buf);
    if (n == 0) {
      std::printf("handshake eof\n");
      return 0;
    }
    if (n < 0) {
      std::printf("handshake timeout\n");
      return 0;
    }
  }
  std::printf("open alpn=%.*s\n", static_cast<int>(tls->alpn().size()), tls->alpn().data());
  if (sendBytes == 0) return 0;

  std::string msg(4 + sendBytes, '\0');
  for (int i = 0; i < 4; ++i) msg[i] = static_cast<char>((sendBytes >> (24 - 8 * i)) & 0xff);
  for (std::size_t i = 0; i < sendBytes; ++i) msg[4 + i] = static_cast<char>((i * 7) % 251);
  if (base::Error e = tls->write(msg)) {
    std::printf("write failed: %s\n", e.text.c_str());
    return 0;
  }
  if (!flush(s, *tls)) {
    std::printf("send failed\n");
    return 0;
  }

  std::string plain;
  bool replied = false;
  for (;;) {
    const httpc::TlsState st = tls->read(plain);
    if (!flush(s, *tls)) {
      std::printf("send failed\n");
      return 0;
    }
    if (!replied && plain.size() >= 4) {
      const std::size_t want = (std::size_t(static_cast<unsigned char>(plain[0])) << 24) |
                               (std::size_t(static_cast<unsigned char>(plain[1])) << 16) |
                               (std::size_t(static_cast<unsigned char>(plain[2])) << 8) |
                               std::size_t(static_cast<unsigned char>(plain[3]));
      if (plain.size() >= 4 + want) {
        std::printf("reply %zu fnv=%016llx\n", want, static_cast<unsigned long long>(fnv1a(plain.substr(0, 4 + want), 4)));
        replied = true;
      }
    }
    if (st == httpc::TlsState::closed) {
      std::printf("closed\n");
      return 0;
    }
    if (st == httpc::TlsState::failed) {
      std::printf("read failed: %s\n", tls->error().c_str());
      return 0;
    }
    const int n = receive(s, *tls, buf);
    if (n == 0) {
      std::printf("eof\n");
      return 0;
    }
    if (n < 0) {
      std::printf("timeout\n");
      return 0;
    }
  }
}
