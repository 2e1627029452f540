// The HTTP/2 transport: HTTPS hops to a destination that chooses "h2" by
// ALPN travel over connections of our own (OpenSSL on the socket, nghttp2
// for the framing, both driven by the caller's loop). Plain HTTP, and a
// destination that answers "http/1.1", go to libcurl.
//
// Why not libcurl for HTTP/2 too: per request, libcurl 7.88 writes the
// request as HTTP/1.1 text and parses it back into HTTP/2 fields, parses
// the URL again and writes one TLS record per frame; that was two thirds of
// the agent's instructions per query. Here a request is one HEADERS frame
// (and one DATA frame) added to the connection's next write, and every
// frame that is ready when the loop comes round goes out in one TLS write.
//
// Connections of a destination: each carries up to the server's
// SETTINGS_MAX_CONCURRENT_STREAMS (100 until the server's SETTINGS arrive,
// never more than kMaxStreams). Exchanges that find every connection full
// wait in order, and as many new connections are opened as their number
// needs. Every connection keeps a read pending, so a server that closes an
// idle connection (or sends GOAWAY) takes it out of the pool at once. An
// idle connection is closed after idleTimeout; at most maxIdlePerHost idle
// connections per destination and maxIdle in all are kept, least recently
// used closed first.
#include "httpc/transport.hpp"
#include "httpc/url.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace httpc {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr char kUserAgent[] = "brelvane-agent/1.0";
// Streams a connection is trusted with before the server's SETTINGS say
// otherwise (RFC 9113 5.1.2 recommends servers allow at least 100), and the
// most put on one connection whatever the server allows.
constexpr std::uint32_t kAssumedStreams = 100;
constexpr std::uint32_t kMaxStreams = 1000;
constexpr std::size_t kReadChunk = 16 * 1024;      // one TLS record of plaintext
constexpr std::size_t kSocketChunk = 16 * 1024;    // ciphertext read per receive
constexpr std::size_t kWriteBatch = 64 * 1024;     // frames gathered per TLS write
constexpr std::size_t kOriginsKept = 16;
constexpr auto kIdleTrimAfter = std::chrono::seconds(1);
constexpr auto kReopenPause = std::chrono::milliseconds(250);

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

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

class H2Transport final : public Transport {
 public:
  struct Conn;
  struct Origin;

  // One hop, held in the frame of the coroutine that sends it.
  struct Stream {
    explicit Stream(asio::io_context& io) : wake(io) {}
    ~Stream() {
      // A frame destroyed while suspended (the loop shutting down).
      if (owner && !done) owner->detach(*this);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    H2Transport* owner = nullptr;  // null once the transport is gone
    const HopRequest* req = nullptr;
    HopSink* sink = nullptr;
    asio::steady_timer wake;  // cancelled when the hop ends
    Origin* origin = nullptr;
    Conn* conn = nullptr;   // the connection carrying it, once sent
    std::size_t slot = 0;   // its index in conn->streams
    std::int32_t id = -1;
    bool queued = false;    // in origin->waiting
    std::size_t sent = 0;   // body bytes handed to nghttp2

    bool done = false;
    HopEnd end = HopEnd::done;
    bool toCurl = false;  // the destination speaks HTTP/1.1: libcurl takes the hop
    bool anyResponse = false;
    bool retryable = false;
    bool headersDone = false;
    int status = 0;
    std::string location;
    std::string contentEncoding;
    bool haveEncoding = false;
    long long contentLength = -1;
    std::string cause;
  };

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(H2Transport& t, Origin& o) : owner(&t), origin(&o), sock(t.io_), resolver(t.io_), timer(t.io_) {}
    ~Conn() {
      if (session) nghttp2_session_del(session);
      if (ssl) SSL_free(ssl);
    }
    enum class State { opening, ready, closed };
    H2Transport* owner;
    Origin* origin;
    tcp::socket sock;
    tcp::resolver resolver;
    asio::steady_timer timer;  // the opening deadline, then the idle time
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    State state = State::opening;
    bool plainHttpReply = false;  // a TLS record header that read "HTTP/"
    bool settingsSeen = false;
    bool goaway = false;          // no new streams on it
    bool inRecv = false;          // inside nghttp2_session_mem_recv
    bool readArmed = false;
    bool writeBlocked = false;
    bool flushPosted = false;
    // Ciphertext goes through memory BIOs: in, fed by the socket reads
    // (asio's speculative receives: no poll registration per read); out,
    // sent by sendCipher() with MSG_NOSIGNAL (a server that has closed
    // must not raise SIGPIPE in whatever process uses the client).
    std::unique_ptr<char[]> in{new char[kSocketChunk]};
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;  // owned by ssl
    std::string out;  // frames gathered for one TLS write
    std::vector<Stream*> streams;
    Clock::time_point idleSince{};
    bool idleArmed = false;  // the idle timer runs (it is not moved per exchange)
  };

  struct Origin {
    std::string scheme, host, port;  // as in the URL: the key
    std::string connectHost;         // unescaped, no brackets
    std::string connectPort;         // "443" when the URL names none
    std::string authority;           // :authority, the default port left out
    bool ipLiteral = false;
    bool h1 = false;  // chose "http/1.1" by ALPN: libcurl's from now on
    Clock::time_point noOpenUntil{};  // after a failed opening: no new one before
    std::vector<std::shared_ptr<Conn>> conns;
    std::deque<Stream*> waiting;
  };

  H2Transport(asio::io_context& io, const Options& opts);
  ~H2Transport() override;

  asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) override {
    if (req.http2 && req.url->scheme == "https") {
      Origin& o = originFor(*req.url);
      if (!o.h1) return hop(this, req, sink, o);
    }
    return curl().send(req, sink);
  }

 private:
  static asio::awaitable<HopResult> hop(H2Transport* self, const HopRequest& req, HopSink& sink, Origin& o);

  Origin& originFor(const Url& u);
  void pump(Origin& o);
  std::uint32_t room(const Conn& c) const;
  void open(Origin& o);
  void handshake(const std::shared_ptr<Conn>& c);
  void ready(const std::shared_ptr<Conn>& c);
  void openFailed(const std::shared_ptr<Conn>& c, std::string cause);
  void submit(Conn& c, Stream& st);
  void finish(Stream& st, HopEnd end);
  void cancel(Stream& st);
  void detach(Stream& st);
  void armRead(const std::shared_ptr<Conn>& c);
  void onReadable(const std::shared_ptr<Conn>& c);
  void flush(const std::shared_ptr<Conn>& c);
  bool sendCipher(const std::shared_ptr<Conn>& c);
  void scheduleFlush(Conn& c);
  void fail(const std::shared_ptr<Conn>& c, const std::string& cause);
  void close(Conn& c);
  void drop(Conn& c);
  void becameIdle(Conn& c);
  void armIdle(Conn& c, Clock::duration after);
  void hopEnded();
  void armTrim(Clock::duration after);
  void enforceIdleLimits();

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t onDataRead(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                            std::uint32_t* flags, nghttp2_data_source*, void* user);
  static void onTlsMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg);

  asio::io_context& io_;
  Options opts_;
  std::unique_ptr<Transport> curl_;  // made when first needed
  Transport& curl() {
    if (!curl_) curl_ = makeCurlTransport(io_, opts_);
    return *curl_;
  }
  SSL_CTX* tls_ = nullptr;
  std::string tlsSetupError_;  // non-empty: no connection can be made
  nghttp2_session_callbacks* callbacks_ = nullptr;
  nghttp2_option* h2opts_ = nullptr;
  std::vector<std::unique_ptr<Origin>> origins_;
  // The request fields of the last header set, names lower-cased.
  std::shared_ptr<const HeaderSet> fieldsKey_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool fieldsHaveUserAgent_ = false;
  std::vector<nghttp2_nv> nva_;
  std::array<char, kReadChunk> rbuf_{};
  int inFlight_ = 0;
  Clock::time_point lastHopEnd_{};
  asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

H2Transport::H2Transport(asio::io_context& io, const Options& opts) : io_(io), opts_(opts), trimTimer_(io) {
  tls_ = SSL_CTX_new(TLS_client_method());
  if (!tls_) {
    tlsSetupError_ = opensslCause("TLS set-up");
  } else {
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(tls_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(tls_, kAlpn, sizeof kAlpn - 1);
    // The system's roots where OpenSSL was built to find them (on Debian
    // links to /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs),
    // named here so that no environment variable (SSL_CERT_FILE,
    // SSL_CERT_DIR) can add to them.
    if (SSL_CTX_load_verify_locations(tls_, X509_get_default_cert_file(), X509_get_default_cert_dir()) != 1) {
      ERR_clear_error();
    }
    if (!opts_.extraRootsFile.empty() &&
        SSL_CTX_load_verify_locations(tls_, opts_.extraRootsFile.c_str(), nullptr) != 1) {
      tlsSetupError_ = opensslCause("error setting certificate file " + opts_.extraRootsFile);
    }
  }
  nghttp2_session_callbacks_new(&callbacks_);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, &H2Transport::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks_, &H2Transport::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &H2Transport::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &H2Transport::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &H2Transport::onStreamClose);
  nghttp2_option_new(&h2opts_);
  nghttp2_option_set_peer_max_concurrent_streams(h2opts_, kAssumedStreams);
}

H2Transport::~H2Transport() {
  for (auto& o : origins_) {
    for (Stream* st : o->waiting) {
      st->owner = nullptr;
      st->queued = false;
      st->wake.cancel();
    }
    o->waiting.clear();
    for (auto& c : o->conns) {
      for (Stream* st : c->streams) {
        st->owner = nullptr;
        st->conn = nullptr;
        st->wake.cancel();
      }
      c->streams.clear();
      close(*c);
    }
    o->conns.clear();
  }
  nghttp2_option_del(h2opts_);
  nghttp2_session_callbacks_del(callbacks_);
  if (tls_) SSL_CTX_free(tls_);
}

H2Transport::Origin& H2Transport::originFor(const Url& u) {
  for (const auto& o : origins_) {
    if (o->host == u.host && o->port == u.port && o->scheme == u.scheme) return *o;
  }
  if (origins_.size() >= kOriginsKept) {
    auto unused = std::find_if(origins_.begin(), origins_.end(),
                               [](const auto& o) { return o->conns.empty() && o->waiting.empty(); });
    if (unused != origins_.end()) origins_.erase(unused);
  }
  auto o = std::make_unique<Origin>();
  o->scheme = u.scheme;
  o->host = u.host;
  o->port = u.port;
  // The authority of the canonical form: host unescaped, IPv6 in brackets.
  const std::string wire = u.curlText();
  const std::size_t start = wire.find("://") + 3;
  const std::string hostPort = wire.substr(start, wire.find('/', start) - start);
  const std::string host = u.port.empty() ? hostPort : hostPort.substr(0, hostPort.size() - u.port.size() - 1);
  o->connectPort = u.port.empty() ? "443" : u.port;
  o->authority = u.port.empty() || u.port == "443" ? host : hostPort;
  if (!host.empty() && host.front() == '[') {
    o->connectHost = host.substr(1, host.size() - 2);
    o->ipLiteral = true;
  } else {
    o->connectHost = host;
    asio::error_code ec;
    (void)asio::ip::make_address_v4(host, ec);
    o->ipLiteral = !ec;
  }
  origins_.push_back(std::move(o));
  return *origins_.back();
}

// ---- one hop ----------------------------------------------------------

asio::awaitable<HopResult> H2Transport::hop(H2Transport* self, const HopRequest& req, HopSink& sink, Origin& o) {
  using asio::experimental::as_tuple;
  using asio::use_awaitable;

  Stream st(self->io_);
  ++self->inFlight_;
  st.owner = self;
  st.req = &req;
  st.sink = &sink;
  st.origin = &o;
  st.queued = true;
  o.waiting.push_back(&st);
  self->pump(o);

  st.wake.expires_at(req.deadline);
  while (!st.done && st.owner) {
    auto [ec] = co_await st.wake.async_wait(as_tuple(use_awaitable));
    if (!ec) break;  // the deadline
  }
  HopResult res;
  if (!st.owner) {
    res.end = HopEnd::closed;
    co_return res;
  }
  self = st.owner;
  self->hopEnded();
  if (!st.done) {
    self->cancel(st);
    res.end = HopEnd::timeout;
    res.anyResponse = st.anyResponse;
    co_return res;
  }
  if (st.toCurl) co_return co_await self->curl().send(req, sink);
  res.end = st.end;
  res.anyResponse = st.anyResponse;
  res.retryable = st.retryable;
  res.cause = std::move(st.cause);
  co_return res;
}

// Streams a connection can take now. None before the server's SETTINGS:
// its stream limit is not known until then, and a request over it would be
// refused.
std::uint32_t H2Transport::room(const Conn& c) const {
  if (c.state != Conn::State::ready || c.goaway || !c.settingsSeen) return 0;
  const std::uint32_t limit =
      std::min(nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxStreams);
  return c.streams.size() < limit ? limit - std::uint32_t(c.streams.size()) : 0;
}

// Waiting hops go onto the connections with room, first connection first
// (so that few connections carry the load); for the rest, enough new
// connections are opened.
void H2Transport::pump(Origin& o) {
  if (o.waiting.empty()) return;
  std::size_t coming = 0;
  bool serving = false;  // a connection that will free up room
  for (std::size_t i = 0; i < o.conns.size() && !o.waiting.empty(); ++i) {
    Conn& c = *o.conns[i];
    serving = serving || (c.state == Conn::State::ready && !c.goaway);
    if (c.state == Conn::State::opening || (c.state == Conn::State::ready && !c.settingsSeen && !c.goaway)) {
      coming += kAssumedStreams;  // its limit is not known yet
      continue;
    }
    for (std::uint32_t n = room(c); n > 0 && !o.waiting.empty(); --n) {
      Stream* st = o.waiting.front();
      o.waiting.pop_front();
      st->queued = false;
      submit(c, *st);
    }
  }
  if (o.waiting.size() > coming && serving && Clock::now() < o.noOpenUntil) return;
  while (o.waiting.size() > coming) {
    open(o);
    coming += kAssumedStreams;
  }
}

void H2Transport::submit(Conn& c, Stream& st) {
  const HopRequest& req = *st.req;
  if (req.headers != fieldsKey_) {
    fields_.clear();
    fieldsHaveUserAgent_ = false;
    for (const auto& [name, value] : req.headers->fields) {
      std::string lower = name;
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch | 0x20);
      }
      // Connection-specific fields have no place in HTTP/2 (RFC 9113 8.2.2).
      if (lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
          lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length") {
        continue;
      }
      fieldsHaveUserAgent_ = fieldsHaveUserAgent_ || lower == "user-agent";
      fields_.emplace_back(std::move(lower), value);
    }
    fieldsKey_ = req.headers;
  }
  const std::string& target = *req.target;
  std::size_t pathAt = target.find('/', target.find("://") + 3);
  const std::string_view path = pathAt == std::string::npos ? std::string_view("/") : std::string_view(target).substr(pathAt);

  char length[24];
  std::string auth;
  std::vector<nghttp2_nv>& nva = nva_;  // nghttp2 copies the fields at submit
  nva.clear();
  nva.push_back(field(":method", req.post ? "POST" : "GET"));
  nva.push_back(field(":scheme", "https"));
  nva.push_back(field(":authority", c.origin->authority));
  nva.push_back(field(":path", path));
  for (const auto& [name, value] : fields_) nva.push_back(field(name, value));
  if (!fieldsHaveUserAgent_) nva.push_back(field("user-agent", kUserAgent));
  if (req.post) {
    const auto r = std::to_chars(length, length + sizeof length, req.body->size());
    nva.push_back(field("content-length", std::string_view(length, std::size_t(r.ptr - length))));
  }
  if (req.basicAuth) {
    auth = basicCredentials(*req.url);
    nva.push_back(field("authorization", auth));
  }
  nghttp2_data_provider body{};
  body.read_callback = &H2Transport::onDataRead;
  st.sent = 0;
  const std::int32_t id =
      nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), req.post ? &body : nullptr, &st);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // The connection's stream numbers are used up: the next one takes it.
      c.goaway = true;
      st.queued = true;
      c.origin->waiting.push_front(&st);
      return;
    }
    st.cause = std::string("http2: ") + nghttp2_strerror(id);
    finish(st, HopEnd::failed);
    return;
  }
  st.conn = &c;
  st.id = id;
  st.slot = c.streams.size();
  c.streams.push_back(&st);
  scheduleFlush(c);
}

// Takes the hop off its connection; nghttp2 forgets it too.
void H2Transport::detach(Stream& st) {
  if (st.queued) {
    auto& w = st.origin->waiting;
    w.erase(std::find(w.begin(), w.end(), &st));
    st.queued = false;
  }
  Conn* c = st.conn;
  if (!c) return;
  st.conn = nullptr;
  if (c->session) nghttp2_session_set_stream_user_data(c->session, st.id, nullptr);
  Stream* last = c->streams.back();
  c->streams[st.slot] = last;
  last->slot = st.slot;
  c->streams.pop_back();
  if (c->streams.empty() && c->state == Conn::State::ready) becameIdle(*c);
}

void H2Transport::finish(Stream& st, HopEnd end) {
  if (st.done) return;
  detach(st);
  st.done = true;
  st.end = end;
  st.wake.cancel();
}

// The hop is given up (its deadline, or the sink wants no more): the
// server is told to stop the stream.
void H2Transport::cancel(Stream& st) {
  Conn* c = st.conn;
  if (c && c->session && c->state == Conn::State::ready) {
    nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    scheduleFlush(*c);
  }
  detach(st);
}

// ---- connections ------------------------------------------------------

void H2Transport::open(Origin& o) {
  auto c = std::make_shared<Conn>(*this, o);
  o.conns.push_back(c);
  if (!tlsSetupError_.empty()) {
    asio::post(io_, [this, c] {
      if (c->state != Conn::State::closed) openFailed(c, tlsSetupError_);
    });
    return;
  }
  c->timer.expires_after(opts_.timeout);
  c->timer.async_wait([c](const asio::error_code& ec) {
    if (ec || c->state != Conn::State::opening) return;
    c->owner->openFailed(c, "connection to " + c->origin->authority + " timed out");
  });
  auto connect = [this, c](const asio::error_code& ec, tcp::resolver::results_type results) {
    if (c->state != Conn::State::opening) return;
    if (ec) {
      openFailed(c, "Could not resolve host: " + c->origin->connectHost);
      return;
    }
    asio::async_connect(c->sock, results, [this, c](const asio::error_code& ec2, const tcp::endpoint&) {
      if (c->state != Conn::State::opening) return;
      if (ec2) {
        openFailed(c, "Failed to connect to " + c->origin->connectHost + " port " + c->origin->connectPort + ": " +
                          ec2.message());
        return;
      }
      asio::error_code ignored;
      c->sock.set_option(tcp::no_delay(true), ignored);
      c->sock.non_blocking(true, ignored);
      c->ssl = SSL_new(tls_);
      BIO* rbio = c->ssl ? BIO_new(BIO_s_mem()) : nullptr;
      BIO* wbio = rbio ? BIO_new(BIO_s_mem()) : nullptr;
      if (!wbio) {
        if (rbio) BIO_free(rbio);
        openFailed(c, opensslCause("TLS set-up"));
        return;
      }
      BIO_set_mem_eof_return(rbio, -1);  // empty means "more to come", not EOF
      SSL_set_bio(c->ssl, rbio, wbio);
      c->rbio = rbio;
      c->wbio = wbio;
      const Origin& o = *c->origin;
      if (!o.ipLiteral) SSL_set_tlsext_host_name(c->ssl, o.connectHost.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (o.ipLiteral) {
        X509_VERIFY_PARAM_set1_ip_asc(param, o.connectHost.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, o.connectHost.c_str(), o.connectHost.size());
      }
      SSL_set_msg_callback(c->ssl, &H2Transport::onTlsMessage);
      SSL_set_msg_callback_arg(c->ssl, c.get());
      handshake(c);
    });
  };
  const auto flags = o.ipLiteral ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                 : tcp::resolver::numeric_service;
  c->resolver.async_resolve(o.connectHost, o.connectPort, flags, connect);
}

void H2Transport::onTlsMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (writeP || contentType != SSL3_RT_HEADER || len < 5 || std::memcmp(buf, "HTTP/", 5) != 0) return;
  static_cast<Conn*>(arg)->plainHttpReply = true;
}

void H2Transport::handshake(const std::shared_ptr<Conn>& c) {
  ERR_clear_error();
  const int r = SSL_connect(c->ssl);
  const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
  if (r == 1 || err == SSL_ERROR_WANT_READ) {
    if (!sendCipher(c)) return;
    if (r == 1) {
      ready(c);
    } else {
      armRead(c);
    }
    return;
  }
  if (c->plainHttpReply) {
    openFailed(c, "http: server gave HTTP response to HTTPS client");
    return;
  }
  const long verify = SSL_get_verify_result(c->ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    openFailed(c, std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify));
    return;
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    openFailed(c, "TLS handshake: connection closed by the server");
    return;
  }
  openFailed(c, opensslCause("TLS handshake"));
}

void H2Transport::ready(const std::shared_ptr<Conn>& c) {
  Origin& o = *c->origin;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c->ssl, &proto, &len);
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) {
    // HTTP/1.1 at this destination: libcurl takes its hops from now on.
    o.h1 = true;
    while (!o.waiting.empty()) {
      Stream* st = o.waiting.front();
      st->toCurl = true;
      finish(*st, HopEnd::done);
    }
    drop(*c);
    return;
  }
  if (nghttp2_session_client_new2(&c->session, callbacks_, c.get(), h2opts_) != 0) {
    openFailed(c, "http2: out of memory");
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  c->state = Conn::State::ready;
  c->timer.cancel();
  becameIdle(*c);
  // What came with the end of the handshake (the server's SETTINGS, most
  // often), then the waiting hops, then the next read.
  onReadable(c);
}

// A connection that could not be opened. The hops waiting for it fail with
// its cause unless another connection of the destination may still take
// them.
void H2Transport::openFailed(const std::shared_ptr<Conn>& c, std::string cause) {
  Origin& o = *c->origin;
  drop(*c);
  const bool other = std::any_of(o.conns.begin(), o.conns.end(), [&](const auto& k) {
    return k->state == Conn::State::opening || (k->state == Conn::State::ready && !k->goaway);
  });
  if (!other) {
    while (!o.waiting.empty()) {
      Stream* st = o.waiting.front();
      st->cause = cause;
      finish(*st, HopEnd::failed);
    }
  } else {
    // The others take the waiting hops as they free up; no new opening
    // for a moment, or a server that refuses connections would be asked
    // again at every event.
    o.noOpenUntil = Clock::now() + kReopenPause;
  }
  pump(o);
}

// One receive is always pending on a connection, idle or not: a server
// that closes or says GOAWAY is seen at once.
void H2Transport::armRead(const std::shared_ptr<Conn>& c) {
  if (c->readArmed || c->state == Conn::State::closed) return;
  c->readArmed = true;
  c->sock.async_read_some(asio::buffer(c->in.get(), kSocketChunk), [c](const asio::error_code& ec, std::size_t n) {
    c->readArmed = false;
    if (c->state == Conn::State::closed) return;
    H2Transport* self = c->owner;
    if (ec) {
      const std::string cause = ec == asio::error::eof ? std::string("connection closed by the server")
                                                       : "read: " + ec.message();
      if (c->state == Conn::State::opening) {
        self->openFailed(c, c->plainHttpReply ? "http: server gave HTTP response to HTTPS client"
                                              : "TLS handshake: " + cause);
      } else {
        self->fail(c, cause);
      }
      return;
    }
    BIO_write(c->rbio, c->in.get(), int(n));
    if (c->state == Conn::State::opening) {
      self->handshake(c);
    } else {
      self->onReadable(c);
    }
  });
}

void H2Transport::onReadable(const std::shared_ptr<Conn>& c) {
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(c->ssl, rbuf_.data(), int(rbuf_.size()));
    if (n > 0) {
      c->inRecv = true;
      const ssize_t rv = nghttp2_session_mem_recv(c->session, reinterpret_cast<const std::uint8_t*>(rbuf_.data()),
                                                  std::size_t(n));
      c->inRecv = false;
      if (rv < 0) {
        fail(c, std::string("http2: ") + nghttp2_strerror(int(rv)));
        return;
      }
      if (c->state != Conn::State::ready) return;
      continue;
    }
    const int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_WANT_READ) break;  // the memory BIO is empty
    fail(c, err == SSL_ERROR_ZERO_RETURN ? std::string("connection closed by the server") : opensslCause("read"));
    return;
  }
  flush(c);
  if (c->state != Conn::State::ready) return;
  pump(*c->origin);
  if (c->goaway && c->streams.empty()) {
    drop(*c);  // the server is going away and nothing is left on it
    return;
  }
  armRead(c);
}

void H2Transport::scheduleFlush(Conn& c) {
  if (c.flushPosted || c.writeBlocked) return;
  c.flushPosted = true;
  asio::post(io_, [c = c.shared_from_this()] {
    c->flushPosted = false;
    if (c->state == Conn::State::ready) c->owner->flush(c);
  });
}

// Everything nghttp2 has ready goes out, gathered into as few TLS records
// and sends as the batch size allows. While the socket is full nothing more
// is taken from nghttp2, which keeps the frames queued.
void H2Transport::flush(const std::shared_ptr<Conn>& c) {
  if (c->state != Conn::State::ready) return;
  while (!c->writeBlocked) {
    c->out.clear();
    while (c->out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) {
        fail(c, std::string("http2: ") + nghttp2_strerror(int(n)));
        return;
      }
      if (n == 0) break;
      c->out.append(reinterpret_cast<const char*>(data), std::size_t(n));
    }
    if (c->out.empty()) break;
    // Into the memory BIO: always whole.
    if (SSL_write(c->ssl, c->out.data(), int(c->out.size())) <= 0) {
      fail(c, opensslCause("write"));
      return;
    }
    if (!sendCipher(c)) return;
  }
  (void)sendCipher(c);  // records SSL_read made (alerts, key updates)
}

// Sends what the TLS layer wrote into its memory BIO. false: the connection
// failed (and was handled).
bool H2Transport::sendCipher(const std::shared_ptr<Conn>& c) {
  while (!c->writeBlocked) {
    char* data = nullptr;
    const long pending = BIO_get_mem_data(c->wbio, &data);
    if (pending <= 0) return true;
    const ssize_t n = ::send(int(c->sock.native_handle()), data, std::size_t(pending), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == pending) {
      (void)BIO_reset(c->wbio);
      return true;
    }
    if (n > 0) {
      // Rare: drop the part that went out.
      for (std::size_t left = std::size_t(n); left > 0;) {
        const int k = BIO_read(c->wbio, rbuf_.data(), int(std::min(left, rbuf_.size())));
        if (k <= 0) break;
        left -= std::size_t(k);
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c->writeBlocked = true;
      c->sock.async_wait(tcp::socket::wait_write, [c](const asio::error_code& ec) {
        c->writeBlocked = false;
        if (c->state == Conn::State::closed) return;
        H2Transport* self = c->owner;
        if (ec) {
          if (c->state == Conn::State::opening) {
            self->openFailed(c, "TLS handshake: " + ec.message());
          } else {
            self->fail(c, "write: " + ec.message());
          }
          return;
        }
        if (!self->sendCipher(c)) return;
        if (c->state == Conn::State::ready) self->flush(c);
      });
      return true;
    }
    const std::string cause = std::string(c->state == Conn::State::opening ? "TLS handshake: " : "write: ") +
                              std::strerror(errno);
    if (c->state == Conn::State::opening) {
      openFailed(c, cause);
    } else {
      fail(c, cause);
    }
    return false;
  }
  return true;
}

// A connection that broke: the hops on it fail, and those that had no reply
// yet may be sent again (the server cannot have answered them).
void H2Transport::fail(const std::shared_ptr<Conn>& c, const std::string& cause) {
  Origin& o = *c->origin;
  std::vector<Stream*> streams;
  streams.swap(c->streams);
  for (Stream* st : streams) st->conn = nullptr;
  drop(*c);
  for (Stream* st : streams) {
    st->retryable = !st->anyResponse;
    st->cause = cause;
    finish(*st, HopEnd::failed);
  }
  pump(o);
}

void H2Transport::close(Conn& c) {
  if (c.state == Conn::State::closed) return;
  c.state = Conn::State::closed;
  asio::error_code ignored;
  c.timer.cancel();
  c.resolver.cancel();
  c.sock.close(ignored);
}

// Out of the pool and closed. Its hops must have been moved off it.
void H2Transport::drop(Conn& c) {
  std::shared_ptr<Conn> keep = c.shared_from_this();
  if (c.state == Conn::State::ready && c.session && c.ssl && !c.inRecv) {
    // A polite GOAWAY when it can go out at once; nothing waits for it.
    nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n > 0 && !c.writeBlocked && SSL_write(c.ssl, data, int(n)) > 0) {
      char* bytes = nullptr;
      const long pending = BIO_get_mem_data(c.wbio, &bytes);
      if (pending > 0) (void)::send(int(c.sock.native_handle()), bytes, std::size_t(pending), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ERR_clear_error();
  }
  close(c);
  auto& conns = c.origin->conns;
  conns.erase(std::remove(conns.begin(), conns.end(), keep), conns.end());
  // A connection closed while nothing is in flight (idle time over, the
  // server went away): its memory goes back too.
  if (inFlight_ == 0 && !trimArmed_) armTrim(kIdleTrimAfter);
}

void H2Transport::becameIdle(Conn& c) {
  c.idleSince = Clock::now();
  if (!c.idleArmed) armIdle(c, opts_.idleTimeout);
  enforceIdleLimits();
}

// The idle timer is armed once and, when it fires on a connection that was
// busy in between, again for what is left of the idle time since: a timer
// moved for every exchange would cost a system call each.
void H2Transport::armIdle(Conn& c, Clock::duration after) {
  c.idleArmed = true;
  c.timer.expires_after(after);
  c.timer.async_wait([c = c.shared_from_this()](const asio::error_code& ec) {
    c->idleArmed = false;
    if (ec || c->state != Conn::State::ready || !c->streams.empty()) return;
    const auto left = c->idleSince + c->owner->opts_.idleTimeout - Clock::now();
    if (left > Clock::duration::zero()) {
      c->owner->armIdle(*c, left);
    } else {
      c->owner->drop(*c);
    }
  });
}

// After a burst the heap is handed back once nothing has been in flight for
// a while: a burst of 1,000 queries must not stay resident for the rest of
// the run.
void H2Transport::hopEnded() {
  lastHopEnd_ = Clock::now();
  if (--inFlight_ > 0 || trimArmed_) return;
  armTrim(kIdleTrimAfter);
}

void H2Transport::armTrim(Clock::duration after) {
  trimArmed_ = true;
  trimTimer_.expires_after(after);
  trimTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || alive.expired()) return;  // the transport is going away
    trimArmed_ = false;
    if (inFlight_ > 0) return;  // busy: the next quiet moment trims
    const auto quiet = Clock::now() - lastHopEnd_;
    if (quiet < kIdleTrimAfter) {
      armTrim(kIdleTrimAfter - quiet);
      return;
    }
    for (auto& o : origins_) {
      for (auto& c : o->conns) {
        c->out.clear();
        c->out.shrink_to_fit();
      }
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

// One pass finds the least recently used idle connection of a destination
// over its limit, or else of all when the pool is over its total.
void H2Transport::enforceIdleLimits() {
  for (;;) {
    Conn* victim = nullptr;  // of a destination over maxIdlePerHost
    Conn* oldest = nullptr;  // of all
    int total = 0;
    for (auto& o : origins_) {
      int here = 0;
      Conn* oldestHere = nullptr;
      for (auto& c : o->conns) {
        if (c->state != Conn::State::ready || !c->streams.empty()) continue;
        ++here;
        if (!oldestHere || c->idleSince < oldestHere->idleSince) oldestHere = c.get();
      }
      total += here;
      if (here > opts_.maxIdlePerHost && !victim) victim = oldestHere;
      if (oldestHere && (!oldest || oldestHere->idleSince < oldest->idleSince)) oldest = oldestHere;
    }
    if (!victim && total > opts_.maxIdle) victim = oldest;
    if (!victim) return;
    drop(*victim);
  }
}

// ---- nghttp2 callbacks -----------------------------------------------

namespace {
H2Transport::Stream* streamOf(nghttp2_session* s, std::int32_t id) {
  return static_cast<H2Transport::Stream*>(nghttp2_session_get_stream_user_data(s, id));
}
}  // namespace

int H2Transport::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, frame->hd.stream_id);
  if (!st || st->headersDone) return 0;
  // A new header block: an interim 1xx one may come first.
  st->anyResponse = true;
  st->status = 0;
  st->location.clear();
  st->contentEncoding.clear();
  st->haveEncoding = false;
  st->contentLength = -1;
  return 0;
}

int H2Transport::onHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, frame->hd.stream_id);
  if (!st || st->headersDone) return 0;  // trailers
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    st->status = status;
  } else if (n == "location") {
    if (st->location.empty()) st->location.assign(v);
  } else if (n == "content-encoding") {
    if (!st->haveEncoding) st->contentEncoding.assign(v);
    st->haveEncoding = true;
  } else if (n == "content-length") {
    long long len = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), len);
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && len >= 0) st->contentLength = len;
  }
  return 0;
}

int H2Transport::onFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->settingsSeen = true;
      return 0;
    case NGHTTP2_GOAWAY:
      c->goaway = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  Stream* st = streamOf(s, frame->hd.stream_id);
  if (!st) return 0;
  H2Transport* self = c->owner;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone && st->status >= 200) {
    st->headersDone = true;
    HopHead h;
    h.status = st->status;
    h.location = st->location;
    h.contentEncoding = st->contentEncoding;
    h.haveEncoding = st->haveEncoding;
    h.contentLength = st->contentLength;
    if (!st->sink->head(h)) {
      // The body is not wanted: the hop ends here.
      if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) self->cancel(*st);
      self->finish(*st, HopEnd::done);
      return 0;
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && st->headersDone) self->finish(*st, HopEnd::done);
  return 0;
}

int H2Transport::onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
  Stream* st = streamOf(s, id);
  if (!st || !st->headersDone) return 0;
  if (!st->sink->body(std::string_view(reinterpret_cast<const char*>(data), len))) {
    H2Transport* self = static_cast<Conn*>(user)->owner;
    self->cancel(*st);
    self->finish(*st, HopEnd::stopped);
  }
  return 0;
}

int H2Transport::onStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
  Stream* st = streamOf(s, id);
  if (!st) return 0;
  H2Transport* self = static_cast<Conn*>(user)->owner;
  if (code == NGHTTP2_NO_ERROR && st->headersDone) {
    self->finish(*st, HopEnd::done);
    return 0;
  }
  // Refused, or cut off by the server's GOAWAY (nghttp2 closes those
  // streams with REFUSED_STREAM): the server did not process it.
  st->retryable = code == NGHTTP2_REFUSED_STREAM && !st->headersDone;
  st->cause = code == NGHTTP2_NO_ERROR ? std::string("http2: stream closed before the reply headers")
                                       : std::string("http2: stream error: ") + nghttp2_http2_strerror(code);
  self->finish(*st, HopEnd::failed);
  return 0;
}

ssize_t H2Transport::onDataRead(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                                std::uint32_t* flags, nghttp2_data_source*, void*) {
  Stream* st = streamOf(s, id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // given up: reset it
  const std::string& body = *st->req->body;
  const std::size_t n = std::min(len, body.size() - st->sent);
  std::memcpy(buf, body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Options& opts) {
  return std::make_unique<H2Transport>(io, opts);
}

}  // namespace httpc
