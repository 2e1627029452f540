// The TLS seam of the HTTP engine: one client session in memory, bytes in
// and bytes out, with no socket of its own. The connection layer owns the
// socket: it feeds what arrives, sends what the session produces and never
// asks which TLS library sits below. OpenSSL (tls_openssl.cpp) on Linux,
// SChannel (tls_schannel.cpp) on Windows.
//
// Rules every implementation keeps:
// - TLS 1.3 and 1.2 offered, nothing older; ALPN offers "h2" then
//   "http/1.1" (or "http/1.1" alone when HTTP/2 is not wanted); no session
//   cache. What was agreed is reported (version(), alpn()); the engine
//   decides whether it will do, the same on every system.
// - The server's chain is verified against the system's trusted roots (on
//   Windows by the operating system's chain verification) and matched
//   against the host; the host goes out as SNI unless it is an IP address.
// - Every byte fed is kept until consumed; every byte of plaintext written
//   comes out as ciphertext, in order, exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace httpc {

enum class TlsState {
  handshaking,  // needs more bytes from the server (send pending ciphertext first)
  open,         // application data flows; alpn() is known
  closed,       // the server sent close_notify
  failed,       // error() says why
};

class TlsSession {
 public:
  virtual ~TlsSession() = default;

  // Ciphertext that arrived from the socket.
  virtual void feed(std::string_view fromWire) = 0;

  // Moves the handshake on with what has been fed. May leave ciphertext to
  // send (takeCiphertext) whatever it returns.
  virtual TlsState handshake() = 0;

  // Plaintext to send once open; encrypted into the pending ciphertext in
  // records as large as the protocol allows.
  [[nodiscard]] virtual base::Error write(std::string_view plain) = 0;

  // Decrypts what has been fed and appends the application data to out.
  // open with nothing appended: more bytes are needed.
  virtual TlsState read(std::string& out) = 0;

  // Appends the ciphertext to put on the wire now; the session keeps none
  // of it afterwards.
  virtual void takeCiphertext(std::string& out) = 0;

  // The protocol the server chose by ALPN: "h2", "http/1.1" or "" (none).
  virtual std::string_view alpn() const = 0;

  // The protocol version the handshake agreed on, as the wire writes it
  // (0x0301 TLS 1.0 ... 0x0303 TLS 1.2, 0x0304 TLS 1.3; RFC 8446 4.1.3);
  // 0 when the system does not tell.
  virtual std::uint16_t version() const = 0;

  // Bytes fed that no read() has handed on yet: part of a record, or a
  // record not yet decrypted. After a read() that left it open, true means
  // the server sent more than what was read.
  virtual bool holdsInput() const = 0;

  // The cause of the failure, in words fit for an error text
  // ("tls: failed to verify certificate: ...").
  virtual const std::string& error() const = 0;
};

struct TlsOptions {
  // A PEM file of roots trusted besides the system's (test binaries only).
  std::string extraRootsFile;
};

// What every session of one client shares (roots, versions, ALPN list).
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  // host: as it goes on the wire, without brackets; checked against the
  // certificate, and sent as SNI unless ipLiteral.
  virtual std::unique_ptr<TlsSession> newSession(std::string_view host, bool ipLiteral, bool offerH2) = 0;
};

// The platform's TLS. Fails when the roots cannot be loaded.
base::Result<std::unique_ptr<TlsContext>> makeTlsContext(const TlsOptions& opts);

}  // namespace httpc
