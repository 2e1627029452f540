// Drives one httpc::TlsSession (SChannel) over a blocking Winsock socket to
// 127.0.0.1, for tests/win/tls_check.py. Prints one line per outcome:
//   open alpn=<protocol> version=<hex>   the handshake ended with the server's chain
//                               trusted; the TLS version the session reports
//   handshake failed: <text>    TlsSession::error()
//   handshake eof | handshake timeout   the server closed or went quiet first
//   reply <n> fnv=<hex>         a whole reply of the echo exchange arrived
//   closed | eof | timeout | read failed: <text>   how the connection ended
//
//   h2 status=<code> body=<n> fnv=<hex>   the HTTP/2 exchange (SEND_BYTES h2)
//
//   tls_check HOST PORT OFFER_H2 SEND_BYTES READ_CHUNK
//
// HOST is the name checked against the certificate and sent as SNI unless it
// is an IPv4 address (the socket always goes to 127.0.0.1). With SEND_BYTES > 0 the program writes a 4-byte big-endian
// length and that many pattern bytes, then reads a reply framed the same way
// with READ_CHUNK bytes per socket read, and waits for the server's
// close_notify. With SEND_BYTES "h2" it POSTs a DNS query over HTTP/2 with
// an nghttp2 client session on the TLS session and reads the whole reply.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// One POST over an nghttp2 client session: frames out through the TLS
// session, frames in from what it decrypts.
struct H2Exchange {
  httpc::TlsSession* tls = nullptr;
  std::string body;
  std::size_t bodySent = 0;
  int status = 0;
  std::string reply;
  bool closed = false;
  std::uint32_t closeCode = 0;
};

ssize_t h2Send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* x = static_cast<H2Exchange*>(user);
  if (x->tls->write(std::string_view(reinterpret_cast<const char*>(data), len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(len);
}

int h2Header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    static_cast<H2Exchange*>(user)->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
  }
  return 0;
}

int h2Data(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
  static_cast<H2Exchange*>(user)->reply.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h2Closed(nghttp2_session*, int32_t, uint32_t code, void* user) {
  auto* x = static_cast<H2Exchange*>(user);
  x->closed = true;
  x->closeCode = code;
  return 0;
}

ssize_t h2Body(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                     void* user) {
  auto* x = static_cast<H2Exchange*>(user);
  const std::size_t n = std::min(len, x->body.size() - x->bodySent);
  std::memcpy(buf, x->body.data() + x->bodySent, n);
  x->bodySent += n;
  if (x->bodySent == x->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int exchangeH2(SOCKET s, httpc::TlsSession& tls, const std::string& host, std::string& buf) {
  H2Exchange x;
  x.tls = &tls;
  // A DNS query for example.com. A, as the agent sends it.
  x.body = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07" "example\x03" "com\x00\x00\x01\x00\x01", 29);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, h2Send);
  nghttp2_session_callbacks_set_on_header_callback(cb, h2Header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, h2Data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, h2Closed);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cb, &x);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string authority = host;
  const std::string length = std::to_string(x.body.size());
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
                      std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string post = "POST", https = "https", path = "/dns-query/probe-token", type = "application/dns-message";
  nghttp2_nv headers[] = {nv(":method", post),   nv(":scheme", https),   nv(":authority", authority),
                          nv(":path", path),     nv("content-type", type), nv("accept", type),
                          nv("content-length", length)};
  nghttp2_data_provider body{};
  body.read_callback = h2Body;
  nghttp2_submit_request(session, nullptr, headers, sizeof headers / sizeof headers[0], &body, &x);
  std::string plain;
  int rc = 0;
  while (!x.closed) {
    if (nghttp2_session_send(session) != 0 || !flush(s, tls)) {
      std::printf("h2 send failed\n");
      break;
    }
    const int n = receive(s, tls, buf);
    if (n <= 0) {
      std::printf("h2 %s before the stream closed\n", n == 0 ? "eof" : "timeout");
      break;
    }
    plain.clear();
    const httpc::TlsState st = tls.read(plain);
    if (st != httpc::TlsState::open) {
      std::printf("h2 tls %s: %s\n", st == httpc::TlsState::closed ? "closed" : "failed", tls.error().c_str());
      break;
    }
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(plain.data()), plain.size()) < 0) {
      std::printf("h2 protocol error\n");
      break;
    }
  }
  if (x.closed) {
    std::printf("h2 status=%d body=%zu fnv=%016llx code=%u\n", x.status, x.reply.size(),
                static_cast<unsigned long long>(fnv1a(x.reply, 0)), x.closeCode);
  }
  nghttp2_session_del(session);
  return rc;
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
  const bool h2 = std::string_view(argv[4]) == "h2";
  const std::size_t sendBytes = h2 ? 0 : std::strtoul(argv[4], nullptr, 10);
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
  // An IPv4 address as HOST is an IP literal: checked, never sent as SNI.
  in_addr ip{};
  const bool ipLiteral = ::inet_pton(AF_INET, host.c_str(), &ip) == 1;
  auto tls = (*ctx.value)->newSession(host, ipLiteral, offerH2);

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
  std::printf("open alpn=%.*s version=0x%04x\n", static_cast<int>(tls->alpn().size()), tls->alpn().data(),
              static_cast<unsigned>(tls->version()));
  if (h2) return exchangeH2(s, *tls, host, buf);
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
