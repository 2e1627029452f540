// SChannel (SSPI) behind the TLS seam of tls.hpp, for the Windows build.
// A session owns one SSPI credential and one security context; records go
// in and out of memory buffers and the connection layer moves them over
// the socket. The server's chain is checked by the system's own chain
// engine and the SSL policy for the host after the handshake (manual
// validation), so the same code decides on every Windows version, and the
// TLS error texts are the agent's own words.
#define SCHANNEL_USE_BLACKLISTS     // SCH_CREDENTIALS and TLS_PARAMETERS
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // dwUrlRetrievalTimeout
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>  // UNICODE_STRING, used by schannel.h
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "httpc/tls.hpp"
#include "platform/error_text.hpp"

namespace httpc {

using base::ErrKind;
using base::Error;

namespace {

// The largest TLS record on the wire: 5 bytes of header and up to 2^14 +
// 2048 bytes of protected payload (RFC 5246 6.2.3; RFC 8446 5.2 allows
// less).
constexpr std::size_t kMaxRecordWire = 5 + 16384 + 2048;
// Ciphertext kept while SChannel asks for more before it can go on: a
// handshake flight (a long certificate chain spans several records) or one
// record. A peer that sends more without completing anything is refused.
constexpr std::size_t kMaxPendingCiphertext = 16 * kMaxRecordWire;
// How long the chain engine may spend fetching a missing intermediate or
// root (automatic root update, AIA) before it gives up.
constexpr DWORD kChainFetchTimeoutMs = 3000;

// The content type of an alert record (RFC 5246 6.2.1); in TLS 1.3 every
// protected record shows as application data instead.
constexpr char kAlertRecord = 0x15;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// Which credential structure this system takes: SCH_CREDENTIALS (Windows 10
// 1809 and later; TLS 1.3 where the system has it) or the older
// SCHANNEL_CRED (TLS 1.2 only).
enum class CredKind { modern, legacy };

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The system's words for a status code, with the code itself.
std::string describe(long code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  const std::string text = platform::errorText(std::error_code(static_cast<int>(code), std::system_category()));
  if (text.rfind("error ", 0) == 0) return std::string("error ") + hex;  // no text in the system's table
  return text + " (" + hex + ")";
}

std::string handshakeText(SECURITY_STATUS st) {
  switch (st) {
    case SEC_E_ALGORITHM_MISMATCH:
      return "tls: handshake failed: no protocol version or cipher suite in common with the server";
    case SEC_E_ILLEGAL_MESSAGE:
      return "tls: handshake failed: the server sent a malformed message or an alert";
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
      return "tls: handshake failed: a record failed its integrity check";
    default:
      return "tls: handshake failed: " + describe(st);
  }
}

std::string verifyText(DWORD err, std::string_view host) {
  std::string why;
  switch (static_cast<HRESULT>(err)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDCA:
    case TRUST_E_CERT_SIGNATURE:
      why = "x509: certificate signed by unknown authority";
      break;
    case CERT_E_CN_NO_MATCH:
      why = "x509: certificate is not valid for " + std::string(host);
      break;
    case CERT_E_EXPIRED:
      why = "x509: certificate has expired or is not yet valid";
      break;
    case CERT_E_WRONG_USAGE:
      why = "x509: certificate specifies an incompatible key usage";
      break;
    case CRYPT_E_REVOKED:
    case CERT_E_REVOKED:
      why = "x509: certificate has been revoked";
      break;
    default:
      why = "x509: " + describe(static_cast<long>(err));
  }
  return "tls: failed to verify certificate: " + why;
}

std::string chainText(DWORD trust, std::string_view host) {
  if (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID)) {
    return verifyText(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), host);
  }
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) return verifyText(static_cast<DWORD>(CERT_E_EXPIRED), host);
  if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return verifyText(static_cast<DWORD>(CERT_E_WRONG_USAGE), host);
  if (trust & CERT_TRUST_IS_REVOKED) return verifyText(static_cast<DWORD>(CRYPT_E_REVOKED), host);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(trust));
  return std::string("tls: failed to verify certificate: x509: certificate chain not trusted (trust status ") + hex + ")";
}

// The ALPN offer as SChannel takes it: a SEC_APPLICATION_PROTOCOLS with one
// ALPN list of length-prefixed names (RFC 7301 3.1), "h2" first.
std::string alpnOffer(bool offerH2) {
  std::string names;
  auto add = [&names](std::string_view p) {
    names.push_back(static_cast<char>(p.size()));
    names.append(p);
  };
  if (offerH2) add("h2");
  add("http/1.1");
  constexpr std::size_t listAt = offsetof(SEC_APPLICATION_PROTOCOLS, ProtocolLists);
  constexpr std::size_t namesAt = offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList);
  std::string buf(listAt + namesAt + names.size(), '\0');
  const SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT ext = SecApplicationProtocolNegotiationExt_ALPN;
  const unsigned short listSize = static_cast<unsigned short>(names.size());
  static_assert(sizeof(SEC_APPLICATION_PROTOCOLS::ProtocolListsSize) == sizeof(std::uint32_t));
  const std::uint32_t listsSize32 = static_cast<std::uint32_t>(namesAt + names.size());
  std::memcpy(buf.data() + offsetof(SEC_APPLICATION_PROTOCOLS, ProtocolListsSize), &listsSize32, sizeof listsSize32);
  std::memcpy(buf.data() + listAt + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtoNegoExt), &ext, sizeof ext);
  std::memcpy(buf.data() + listAt + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolListSize), &listSize,
              sizeof listSize);
  std::memcpy(buf.data() + listAt + namesAt, names.data(), names.size());
  return buf;
}

// The SP_PROT_* bit of a context as the version number the wire writes
// (RFC 8446 4.1.3); 0 for one this table does not know.
std::uint16_t wireVersion(DWORD protocol) {
  static constexpr struct {
    DWORD bits;
    std::uint16_t version;
  } kVersions[] = {{SP_PROT_TLS1_3, 0x0304}, {SP_PROT_TLS1_2, 0x0303}, {SP_PROT_TLS1_1, 0x0302},
                   {SP_PROT_TLS1_0, 0x0301}, {SP_PROT_SSL3, 0x0300},   {SP_PROT_SSL2, 0x0002}};
  for (const auto& v : kVersions) {
    if (protocol & v.bits) return v.version;
  }
  return 0;
}

SECURITY_STATUS acquire(CredKind kind, CredHandle& out) {
  // Manual validation: the chain is checked below, after the handshake,
  // with the host name. No client certificate is ever looked for.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry{};
  auto* provider = const_cast<wchar_t*>(UNISP_NAME_W);
  if (kind == CredKind::modern) {
    TLS_PARAMETERS tls{};
    tls.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS cred{};
    cred.dwVersion = SCH_CREDENTIALS_VERSION;
    cred.dwFlags = flags;
    cred.cTlsParameters = 1;
    cred.pTlsParameters = &tls;
    return ::AcquireCredentialsHandleW(nullptr, provider, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                       &out, &expiry);
  }
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;  // 1.3 is refused in this structure
  cred.dwFlags = flags;
  return ::AcquireCredentialsHandleW(nullptr, provider, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                     &out, &expiry);
}

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const noexcept { ::CertFreeCertificateContext(c); }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const noexcept { ::CertFreeCertificateChain(c); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// An output buffer that SSPI allocated (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBuffer {
  SecBuffer& b;
  ~ContextBuffer() {
    if (b.pvBuffer) ::FreeContextBuffer(b.pvBuffer);
  }
};

class SchannelSession final : public TlsSession {
 public:
  SchannelSession(CredKind kind, std::string_view host, bool ipLiteral, bool offerH2)
      : host_(host), whost_(widen(host)), ipLiteral_(ipLiteral), offerH2_(offerH2) {
    // A credential of its own: SChannel keeps its session cache per
    // credential, so no session is ever resumed (a full handshake on every
    // new connection).
    const SECURITY_STATUS st = acquire(kind, cred_);
    if (st != SEC_E_OK) {
      fail("tls: no TLS credentials from the system: " + describe(st));
      return;
    }
    haveCred_ = true;
  }

  ~SchannelSession() override {
    if (haveCtx_) ::DeleteSecurityContext(&ctx_);
    if (haveCred_) ::FreeCredentialsHandle(&cred_);
  }

  void feed(std::string_view fromWire) override {
    if (state_ == TlsState::failed || state_ == TlsState::closed) return;
    in_.append(fromWire);
  }

  TlsState handshake() override {
    if (state_ != TlsState::handshaking) return state_;
    if (!haveCtx_) {
      if (!start()) return state_;
    }
    return drive(false);
  }

  Error write(std::string_view plain) override {
    if (state_ != TlsState::open) return {ErrKind::refused, "tls: write on a connection that is not open"};
    while (!plain.empty()) {
      const std::size_t n = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
      const std::size_t at = out_.size();
      out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
      char* p = out_.data() + at;
      std::memcpy(p + sizes_.cbHeader, plain.data(), n);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p},
                        {static_cast<ULONG>(n), SECBUFFER_DATA, p + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      const SECURITY_STATUS st = ::EncryptMessage(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) {
        out_.resize(at);
        fail("tls: cannot encrypt: " + describe(st));
        return {ErrKind::io, error_};
      }
      // The record is header, data and trailer back to back; the header and
      // trailer may come out shorter than their maximum.
      std::size_t len = b[0].cbBuffer;
      std::memmove(p + len, b[1].pvBuffer, b[1].cbBuffer);
      len += b[1].cbBuffer;
      std::memmove(p + len, b[2].pvBuffer, b[2].cbBuffer);
      len += b[2].cbBuffer;
      out_.resize(at + len);
      plain.remove_prefix(n);
    }
    return {};
  }

  TlsState read(std::string& out) override {
    if (state_ != TlsState::open) return state_;
    for (;;) {
      if (renegotiating_) {
        // Post-handshake messages (TLS 1.3 tickets, key updates) or a
        // TLS 1.2 renegotiation go back through the handshake call.
        if (drive(true) == TlsState::failed) return state_;
        if (renegotiating_) return state_;  // needs more bytes
        continue;
      }
      if (in_.empty()) return state_;
      SecBuffer b[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      const bool alertRecord = in_[0] == kAlertRecord;
      const SECURITY_STATUS st = ::DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (in_.size() > kMaxPendingCiphertext) return fail("tls: record too long");
        return state_;
      }
      if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE && st != SEC_I_CONTEXT_EXPIRED) {
        return fail("tls: cannot decrypt: " + describe(st));
      }
      // Decrypted in place: the plaintext and the unread rest both point
      // into in_, so copy before the bytes consumed are dropped.
      std::size_t extra = 0;
      std::size_t data = 0;
      for (const SecBuffer& s : b) {
        if (s.BufferType == SECBUFFER_DATA && s.cbBuffer > 0) {
          out.append(static_cast<const char*>(s.pvBuffer), s.cbBuffer);
          data += s.cbBuffer;
        }
        if (s.BufferType == SECBUFFER_EXTRA) extra = s.cbBuffer;
      }
      in_.erase(0, in_.size() - std::min(extra, in_.size()));
      // close_notify comes as SEC_I_CONTEXT_EXPIRED; some SChannels (wine's)
      // return SEC_E_OK without data for it. A TLS 1.2 alert record that
      // yields no data ends the connection either way: a fatal alert fails
      // the call, and a warning other than close_notify is not sent to a
      // client that never renegotiates (RFC 5246 7.2).
      if (st == SEC_I_CONTEXT_EXPIRED || (st == SEC_E_OK && alertRecord && data == 0)) {
        state_ = TlsState::closed;
        return state_;
      }
      if (st == SEC_I_RENEGOTIATE) renegotiating_ = renegotiationStart_ = true;
    }
  }

  void takeCiphertext(std::string& out) override {
    out.append(out_);
    out_.clear();
    if (out_.capacity() > 4 * kMaxRecordWire) std::string().swap(out_);
  }

  std::string_view alpn() const override { return alpn_; }
  std::uint16_t version() const override { return version_; }
  bool holdsInput() const override { return !in_.empty(); }
  const std::string& error() const override { return error_; }

 private:
  TlsState fail(std::string text) {
    if (state_ != TlsState::failed) error_ = std::move(text);
    state_ = TlsState::failed;
    in_.clear();
    return state_;
  }

  const wchar_t* target() const {
    // No target name, no server name indication: an IP address is never
    // sent as SNI (RFC 6066 3). The host is still checked after the
    // handshake.
    return ipLiteral_ ? nullptr : whost_.c_str();
  }

  // The first call: the ALPN offer in, the ClientHello out.
  bool start() {
    std::string offer = alpnOffer(offerH2_);
    SecBuffer in[1] = {{static_cast<ULONG>(offer.size()), SECBUFFER_APPLICATION_PROTOCOLS, offer.data()}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, in};
    SecBuffer outBuf[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBuf};
    ContextBuffer freeToken{outBuf[0]};
    ULONG attrs = 0;
    const SECURITY_STATUS st =
        ::InitializeSecurityContextW(&cred_, nullptr, const_cast<wchar_t*>(target()), kContextFlags, 0, 0, &inDesc, 0,
                                     &ctx_, &outDesc, &attrs, nullptr);
    if (st != SEC_I_CONTINUE_NEEDED) {
      if (st >= 0) ::DeleteSecurityContext(&ctx_);
      fail(handshakeText(st));
      return false;
    }
    haveCtx_ = true;
    if (outBuf[0].pvBuffer) out_.append(static_cast<const char*>(outBuf[0].pvBuffer), outBuf[0].cbBuffer);
    return true;
  }

  // Feeds what has arrived to InitializeSecurityContextW until it needs
  // more or is done. emptyFirst: make one call even with nothing fed (a
  // post-handshake message whose bytes DecryptMessage already took).
  TlsState drive(bool emptyFirst) {
    bool callAnyway = emptyFirst && renegotiationStart_;
    renegotiationStart_ = false;
    for (;;) {
      if (in_.empty() && !callAnyway) return state_;
      callAnyway = false;
      SecBuffer in[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.empty() ? nullptr : in_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer outBuf[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBuf};
      ContextBuffer freeToken{outBuf[0]};
      ContextBuffer freeAlert{outBuf[1]};
      ULONG attrs = 0;
      const SECURITY_STATUS st =
          ::InitializeSecurityContextW(&cred_, &ctx_, const_cast<wchar_t*>(target()), kContextFlags, 0, 0, &inDesc, 0,
                                       nullptr, &outDesc, &attrs, nullptr);
      // Also on a failure: with ISC_REQ_EXTENDED_ERROR the token is the
      // alert to send the server.
      if (outBuf[0].pvBuffer && outBuf[0].cbBuffer > 0) {
        out_.append(static_cast<const char*>(outBuf[0].pvBuffer), outBuf[0].cbBuffer);
      }
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (in_.size() > kMaxPendingCiphertext) return fail("tls: handshake message too long");
        return state_;
      }
      if (st < 0) return fail(handshakeText(st));
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= in_.size()) {
        in_.erase(0, in_.size() - in[1].cbBuffer);  // the start of the next record
      } else {
        in_.clear();
      }
      if (st == SEC_E_OK) return finish();
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) return fail("tls: handshake failed: the server asks for a client certificate");
      if (st != SEC_I_CONTINUE_NEEDED) return fail(handshakeText(st));
    }
  }

  // The handshake (or a renegotiation) is complete: record sizes, the
  // protocol chosen and the server's certificate.
  TlsState finish() {
    const bool first = state_ == TlsState::handshaking;
    renegotiating_ = false;
    SECURITY_STATUS st = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK || sizes_.cbMaximumMessage == 0) return fail("tls: no record sizes: " + describe(st));
    if (first) {
      SecPkgContext_ApplicationProtocol ap{};
      // Systems without ALPN fail the query: no protocol was agreed.
      if (::QueryContextAttributesW(&ctx_, SECPKG_ATTR_APPLICATION_PROTOCOL, &ap) == SEC_E_OK &&
          ap.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success &&
          ap.ProtoNegoExt == SecApplicationProtocolNegotiationExt_ALPN) {
        alpn_.assign(reinterpret_cast<const char*>(ap.ProtocolId), ap.ProtocolIdSize);
      }
      if (!alpn_.empty() && alpn_ != "http/1.1" && !(offerH2_ && alpn_ == "h2")) {
        return fail("tls: server selected unadvertised ALPN protocol \"" + alpn_ + "\"");
      }
      SecPkgContext_ConnectionInfo info{};
      if (::QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
        version_ = wireVersion(info.dwProtocol);
      }
    }
    if (std::string why = verifyPeer(); !why.empty()) return fail(std::move(why));
    state_ = TlsState::open;
    return state_;
  }

  // The server's chain by the system's chain engine and trusted roots, then
  // the SSL policy for a server with this host name. Empty when trusted.
  std::string verifyPeer() {
    const CERT_CONTEXT* raw = nullptr;
    const SECURITY_STATUS st = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    CertHandle cert(raw);
    if (st != SEC_E_OK || !cert) return "tls: failed to verify certificate: the server sent no certificate";
    std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    if (der == verifiedCert_) return {};  // a renegotiation with the same certificate

    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    para.dwUrlRetrievalTimeout = kChainFetchTimeoutMs;
    const CERT_CHAIN_CONTEXT* rawChain = nullptr;
    // The intermediates come from the certificates the server sent (the
    // context's own store).
    if (!::CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &para, 0, nullptr, &rawChain)) {
      return "tls: failed to verify certificate: " + describe(static_cast<long>(::GetLastError()));
    }
    ChainHandle chain(rawChain);
    // The chain's own verdict first (the SSL policy of some systems, wine's
    // among them, passes a chain that ends without a trusted root). The
    // revocation bits stay out: revocation is not asked for.
    const DWORD trust = chain->TrustStatus.dwErrorStatus &
                        ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (trust != CERT_TRUST_NO_ERROR) return chainText(trust, host_);

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(whost_.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
      return "tls: failed to verify certificate: " + describe(static_cast<long>(::GetLastError()));
    }
    if (status.dwError != 0) return verifyText(status.dwError, host_);
    verifiedCert_ = std::move(der);
    return {};
  }

  std::string host_;
  std::wstring whost_;
  bool ipLiteral_;
  bool offerH2_;
  CredHandle cred_{};
  bool haveCred_ = false;
  CtxtHandle ctx_{};
  bool haveCtx_ = false;
  TlsState state_ = TlsState::handshaking;
  bool renegotiating_ = false;
  bool renegotiationStart_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;   // ciphertext fed and not yet consumed
  std::string out_;  // ciphertext to send
  std::string alpn_;
  std::uint16_t version_ = 0;
  std::string error_;
  std::string verifiedCert_;  // DER of the leaf that passed verification
};

class SchannelContext final : public TlsContext {
 public:
  explicit SchannelContext(CredKind kind) : kind_(kind) {}
  std::unique_ptr<TlsSession> newSession(std::string_view host, bool ipLiteral, bool offerH2) override {
    return std::make_unique<SchannelSession>(kind_, host, ipLiteral, offerH2);
  }

 private:
  CredKind kind_;
};

}  // namespace

base::Result<std::unique_ptr<TlsContext>> makeTlsContext(const TlsOptions& opts) {
  // The roots are the system's; a test trusts its CA through the system's
  // store (under wine: the Linux bundle that wine's crypt32 reads).
  if (!opts.extraRootsFile.empty()) {
    return Error{ErrKind::refused, "tls: extra root files are not supported on Windows (trust the CA in the system store)"};
  }
  // SCH_CREDENTIALS where the system takes it, else SCHANNEL_CRED.
  for (CredKind kind : {CredKind::modern, CredKind::legacy}) {
    CredHandle probe{};
    const SECURITY_STATUS st = acquire(kind, probe);
    if (st == SEC_E_OK) {
      ::FreeCredentialsHandle(&probe);
      return std::unique_ptr<TlsContext>(std::make_unique<SchannelContext>(kind));
    }
    if (kind == CredKind::legacy) return Error{ErrKind::send, "tls: no TLS credentials from the system: " + describe(st)};
  }
  return Error{ErrKind::send, "tls: no TLS credentials from the system"};
}

}  // namespace httpc
