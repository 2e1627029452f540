// The TLS seam on OpenSSL: a client session over two memory BIOs. The
// connection layer feeds the ciphertext it reads and sends what
// takeCiphertext() hands out; nothing here touches a socket.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "httpc/tls.hpp"

namespace httpc {
namespace {

using base::ErrKind;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslCtxHandle = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslHandle = std::unique_ptr<SSL, SslFree>;

std::string opensslCause(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(": ").append(buf);
  }
  ERR_clear_error();
  return out;
}

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(SslHandle ssl, BIO* rbio, BIO* wbio) : ssl_(std::move(ssl)), rbio_(rbio), wbio_(wbio) {}

  void feed(std::string_view fromWire) override {
    // A memory BIO grows as needed: every byte is kept until SSL reads it.
    if (!fromWire.empty()) BIO_write(rbio_, fromWire.data(), int(fromWire.size()));
  }

  TlsState handshake() override {
    if (state_ != TlsState::handshaking) return state_;
    ERR_clear_error();
    const int r = SSL_connect(ssl_.get());
    if (r == 1) {
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
      alpn_.assign(reinterpret_cast<const char*>(proto), len);
      return state_ = TlsState::open;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return state_;
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      error_ = std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
    } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      error_ = "TLS handshake: connection closed by the server";
    } else {
      error_ = opensslCause("TLS handshake");
    }
    return state_ = TlsState::failed;
  }

  base::Error write(std::string_view plain) override {
    if (state_ != TlsState::open) return base::Error{ErrKind::send, "tls: write on a session that is not open"};
    // Partial-write mode is off, so SSL_write into the memory BIO takes
    // the whole buffer or fails; the loop guards against a short count
    // anyway, since a byte lost here corrupts the stream above.
    while (!plain.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), plain.data(), int(std::min<std::size_t>(plain.size(), 1 << 30)));
      if (n <= 0) {
        error_ = opensslCause("tls: write");
        state_ = TlsState::failed;
        return base::Error{ErrKind::send, error_};
      }
      plain.remove_prefix(std::size_t(n));
    }
    return {};
  }

  TlsState read(std::string& out) override {
    if (state_ != TlsState::open) return state_;
    char buf[16 * 1024];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buf, int(sizeof buf));
      if (n > 0) {
        out.append(buf, std::size_t(n));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_WANT_READ) return state_;  // the memory BIO is empty
      if (err == SSL_ERROR_ZERO_RETURN) return state_ = TlsState::closed;
      error_ = opensslCause("tls: read");
      return state_ = TlsState::failed;
    }
  }

  void takeCiphertext(std::string& out) override {
    char* data = nullptr;
    const long pending = BIO_get_mem_data(wbio_, &data);
    if (pending <= 0) return;
    out.append(data, std::size_t(pending));
    (void)BIO_reset(wbio_);
  }

  std::string_view alpn() const override { return alpn_; }
  std::uint16_t version() const override {
    return state_ == TlsState::handshaking ? 0 : static_cast<std::uint16_t>(SSL_version(ssl_.get()));
  }
  // SSL_has_pending also counts a record only partly received (its bytes
  // move from the memory BIO into the record layer's buffer).
  bool holdsInput() const override { return SSL_has_pending(ssl_.get()) == 1 || BIO_ctrl_pending(rbio_) > 0; }
  const std::string& error() const override { return error_; }

 private:
  SslHandle ssl_;
  BIO* rbio_;  // owned by ssl_
  BIO* wbio_;  // owned by ssl_
  TlsState state_ = TlsState::handshaking;
  std::string alpn_;
  std::string error_;
};

class OpenSslContext final : public TlsContext {
 public:
  explicit OpenSslContext(SslCtxHandle ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<TlsSession> newSession(std::string_view host, bool ipLiteral, bool offerH2) override {
    SslHandle ssl(SSL_new(ctx_.get()));
    if (!ssl) return nullptr;
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = rbio ? BIO_new(BIO_s_mem()) : nullptr;
    if (!wbio) {
      if (rbio) BIO_free(rbio);
      return nullptr;
    }
    BIO_set_mem_eof_return(rbio, -1);  // empty means "more to come", not EOF
    SSL_set_bio(ssl.get(), rbio, wbio);
    const std::string name(host);
    if (!ipLiteral) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ipLiteral) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    static constexpr unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static constexpr unsigned char kH1[] = "\x08http/1.1";
    if (offerH2) {
      SSL_set_alpn_protos(ssl.get(), kBoth, sizeof kBoth - 1);
    } else {
      SSL_set_alpn_protos(ssl.get(), kH1, sizeof kH1 - 1);
    }
    return std::make_unique<OpenSslSession>(std::move(ssl), rbio, wbio);
  }

 private:
  SslCtxHandle ctx_;
};

}  // namespace

base::Result<std::unique_ptr<TlsContext>> makeTlsContext(const TlsOptions& opts) {
  SslCtxHandle ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Error{ErrKind::send, opensslCause("TLS set-up")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // No SSL_MODE_ENABLE_PARTIAL_WRITE: with it SSL_write stops after one
  // record, and a caller that takes the count as "all of it" loses the rest.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The system's roots where OpenSSL was built to find them (on Debian
  // links to /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs), named
  // here so that no environment variable (SSL_CERT_FILE, SSL_CERT_DIR) can
  // add to them.
  if (SSL_CTX_load_verify_locations(ctx.get(), X509_get_default_cert_file(), X509_get_default_cert_dir()) != 1) {
    ERR_clear_error();
  }
  if (!opts.extraRootsFile.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), opts.extraRootsFile.c_str(), nullptr) != 1) {
    return base::Error{ErrKind::send, opensslCause("error setting certificate file " + opts.extraRootsFile)};
  }
  return std::unique_ptr<TlsContext>(std::make_unique<OpenSslContext>(std::move(ctx)));
}

}  // namespace httpc
