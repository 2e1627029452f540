// The libcurl transport: libcurl's multi interface driven by the caller's
// io_context (socket and timer callbacks), one easy handle per hop in
// flight. libcurl sends one hop only (no FOLLOWLOCATION, no content
// decoding, no rewinds); the exchange in client.cpp does the rest. The pool
// rules (idle timer, unsolicited bytes, the HTTP/2 stream gate) live here.
#include "httpc/transport.hpp"
#include "httpc/url.hpp"

#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <dlfcn.h>

#include "logging/logger.hpp"

namespace httpc {
namespace {

// libcurl is loaded on first use: the agent's cloud speaks HTTP/2 over the
// client's own connections, and libcurl with the libraries it pulls in
// (GnuTLS, Kerberos, LDAP, SSH ... on Debian) would otherwise add about
// 4 MB of resident pages to every run.
struct CurlLib {
  decltype(&curl_global_init) global_init;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_socket_action) multi_socket_action;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

struct CurlLoad {
  CurlLib lib{};
  std::string error;  // empty: loaded
};

const CurlLoad& curlLoad() {
  static const CurlLoad load = [] {
    CurlLoad l;
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      l.error = std::string("libcurl unavailable: ") + (e ? e : "dlopen failed");
      return l;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (!fn) ok = false;
    };
    bind(l.lib.global_init, "curl_global_init");
    bind(l.lib.multi_init, "curl_multi_init");
    bind(l.lib.multi_cleanup, "curl_multi_cleanup");
    bind(l.lib.multi_setopt, "curl_multi_setopt");
    bind(l.lib.multi_add_handle, "curl_multi_add_handle");
    bind(l.lib.multi_remove_handle, "curl_multi_remove_handle");
    bind(l.lib.multi_socket_action, "curl_multi_socket_action");
    bind(l.lib.multi_info_read, "curl_multi_info_read");
    bind(l.lib.easy_init, "curl_easy_init");
    bind(l.lib.easy_cleanup, "curl_easy_cleanup");
    bind(l.lib.easy_setopt, "curl_easy_setopt");
    bind(l.lib.easy_getinfo, "curl_easy_getinfo");
    bind(l.lib.easy_strerror, "curl_easy_strerror");
    bind(l.lib.slist_append, "curl_slist_append");
    bind(l.lib.slist_free_all, "curl_slist_free_all");
    if (!ok) l.error = "libcurl unavailable: a function is missing from libcurl.so.4";
    return l;
  }();
  return load;
}

// Only reached once curlLoad() succeeded (makeCurlTransport checks).
const CurlLib& lib() { return curlLoad().lib; }

using base::ErrKind;
using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "brelvane-agent/1.0";
// DNS messages are at most 64 KiB: small buffers cost nothing and cut the
// memory per transfer by more than half.
constexpr long kRecvBufferSize = 4096;
constexpr long kUploadBufferSize = 16384;  // libcurl's minimum
// Streams per HTTP/2 connection, on libcurl's side and in the own gate
// (RFC 9113 5.1.2 recommends servers allow at least 100). libcurl 7.88 opens
// a new connection for every transfer that finds all connections full, so
// the gate holds transfers back instead and lets one through at a time to
// open the next connection.
constexpr long kMaxStreamsPerConnection = 100;
// Whole seconds, compared with ">" by libcurl: never reused after 60 s idle;
// the own idle timer closes it on time.
constexpr long kMaxAgeConn = 59;
constexpr std::size_t kFreeTransfersKept = 64;
// Once nothing has been in flight for a while, the pool keeps only a few
// easy handles and the freed heap goes back to the system: a burst of
// 1,000 queries must not leave its memory resident for the rest of the run.
constexpr std::size_t kFreeTransfersIdle = 4;
constexpr auto kIdleTrimAfter = std::chrono::seconds(2);
constexpr std::size_t kUnsolicitedPeekMax = 4096;
constexpr int kDrainReadsMax = 16;
// The own timer backs libcurl's per-hop time-out up; libcurl normally ends
// the hop first, with its own code.
constexpr auto kBackstopSlack = std::chrono::milliseconds(50);

struct EasyFree {
  void operator()(CURL* h) const noexcept { lib().easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const noexcept { lib().multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { lib().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A text between double quotes with quotes, backslashes and bytes outside
// printable ASCII escaped, for log lines that show what a server sent.
std::string quoteBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// RFC 9112 4: "HTTP/1." one more character, then " 408".
bool isTimeoutStatusLine(std::string_view s) {
  return s.size() >= 12 && s.substr(0, 7) == "HTTP/1." && s.substr(8, 4) == " 408";
}

// Per TLS connection, shared by the connection's SSL_CTX (ex data, freed
// with it) and the hop that opened the connection. libcurl keeps the
// SSL_CTX as long as the connection, which outlives that hop.
struct TlsTag {
  bool plainHttpReply = false;  // a record header that reads "HTTP/"
  bool h2 = false;              // ALPN chose "h2"
};

void freeTlsTag(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsTag>*>(ptr);
}

int tlsTagIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTlsTag);
  return index;
}

TlsTag* tagOf(const SSL* ssl) {
  auto* holder = static_cast<std::shared_ptr<TlsTag>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsTagIndex()));
  return holder ? holder->get() : nullptr;
}

void onTlsMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  if (writeP || contentType != SSL3_RT_HEADER || len < 5 || std::memcmp(buf, "HTTP/", 5) != 0) return;
  if (TlsTag* tag = tagOf(ssl)) tag->plainHttpReply = true;
}

void onTlsInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (TlsTag* tag = tagOf(ssl)) tag->h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

void globalInit() {
  static const bool done = [] {
    lib().global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

class CurlTransport final : public Transport {
 public:
  struct Origin;
  // One connection or helper socket that libcurl handed to the socket
  // callback. Connection sockets are opened and closed through our callbacks
  // (so we know when an fd number dies); others (the threaded resolver's
  // socketpair) are only watched and released, never closed by us.
  struct Sock {
    Sock(asio::io_context& io, curl_socket_t f, bool conn) : desc(io), idleTimer(io), fd(f), connection(conn) {
      asio::error_code ec;
      desc.assign(f, ec);
    }
    ~Sock() {
      if (desc.is_open()) (void)desc.release();
    }
    asio::posix::stream_descriptor desc;
    asio::steady_timer idleTimer;
    curl_socket_t fd;
    bool connection;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool readArmed = false;
    bool writeArmed = false;
    bool idle = false;        // in libcurl's pool, no transfer on it
    bool watch = false;       // idle, and a read means unsolicited bytes
    bool marked = false;      // the protocol of its last transfer is known
    bool tls = false;
    bool h2 = false;
    bool gone = false;        // closed or released: handlers must do nothing
    unsigned idleGen = 0;
    Origin* gate = nullptr;  // counted among this origin's h2 connections
  };

  // One hop on the wire and its reply; pooled with its easy handle, whose
  // fixed options are set once.
  struct Transfer {
    explicit Transfer(asio::io_context& io) : wake(io) {}

    CurlTransport* owner = nullptr;  // null once the client is gone
    EasyHandle easy;
    asio::steady_timer wake;  // cancelled when the hop ends; expires at the deadline
    std::shared_ptr<curl_slist> headers;
    const std::string* body = nullptr;
    std::size_t sent = 0;
    HopSink* sink = nullptr;
    std::shared_ptr<TlsTag> tls;
    const Url* url = nullptr;
    bool https = false;

    // Reply state of the current hop.
    bool inMulti = false;
    bool queued = false;            // waiting in gate->waiting for a stream
    Origin* gate = nullptr;  // counted in gate->inFlight, or queued there
    Clock::time_point deadline{};
    bool done = false;
    CURLcode rc = CURLE_OK;
    bool anyResponse = false;
    bool headersDone = false;
    bool declined = false;  // the sink wanted no body
    bool stopped = false;   // the sink stopped the body
    bool rewindRefused = false;
    int status = 0;
    long long contentLength = -1;
    std::string location;
    std::string contentEncoding;
    bool haveEncoding = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    void resetReply() {
      done = false;
      rc = CURLE_OK;
      anyResponse = headersDone = declined = stopped = rewindRefused = false;
      status = 0;
      contentLength = -1;
      location.clear();
      contentEncoding.clear();
      haveEncoding = false;
      errbuf[0] = '\0';
      sent = 0;
      tls.reset();
    }
  };

  CurlTransport(asio::io_context& io, const Options& opts);
  ~CurlTransport() override;

  asio::io_context& io_;
  Options opts_;
  MultiHandle multi_;
  asio::steady_timer timer_;
  asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  // libcurl asks for "at once" after nearly every add and socket event: that
  // is a post, not a timer (each re-armed timer costs a timerfd_settime).
  // The generation drops a post that a later timer call superseded; the
  // flag drops one that outlives the client.
  unsigned timerGen_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  void trimWhenIdle();
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::vector<std::unique_ptr<Transfer>> free_;
  std::unordered_set<Transfer*> active_;
  // The header list of the last request shape; shared by every transfer
  // that sends the same headers (libcurl only reads it).
  std::shared_ptr<const HeaderSet> listKey_;
  std::shared_ptr<curl_slist> list_;
  // A destination (scheme, host, port): whether its last reply came over
  // HTTP/2 (for the retry rule), and the stream gate of its HTTPS transfers.
  struct Origin {
    std::string scheme, host, port;
    bool known = false;  // a reply has come: h2 says over which protocol
    bool h2 = false;
    int h2Conns = 0;   // connections that carried an HTTP/2 reply, still open
    int inFlight = 0;  // transfers handed to libcurl
    const Transfer* grower = nullptr;  // let past a full gate to open a connection
    std::deque<Transfer*> waiting;
  };
  std::vector<std::unique_ptr<Origin>> origins_;

  std::unique_ptr<Transfer> acquire();
  void release(std::unique_ptr<Transfer> t);
  std::shared_ptr<curl_slist> headerList(const std::shared_ptr<const HeaderSet>& hs);
  void start(Transfer& t);
  void abort(Transfer& t);
  void action(curl_socket_t fd, int ev);
  void drainDone();
  void finish(Transfer& t, CURLcode rc);
  void arm(const std::shared_ptr<Sock>& s);
  void onReady(const std::shared_ptr<Sock>& s, bool read, const asio::error_code& ec);
  void goIdle(const std::shared_ptr<Sock>& s);
  void idleReadable(const std::shared_ptr<Sock>& s);
  void closeIdle(Sock& s);
  bool originIsH2(const Url& u) const;
  void noteOrigin(const Url& u, bool h2);
  Origin& originFor(const Url& u);
  static bool admit(Origin& o, const Transfer& t);
  void launch(Transfer& t);
  void leaveGate(Transfer& t);
  void pump(Origin& o);

  // libcurl callbacks.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int onTimer(CURLM*, long ms, void* userp);
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr);
  static int onCloseSocket(void* clientp, curl_socket_t fd);
  static size_t onHeader(char* buf, size_t size, size_t n, void* userp);
  static size_t onWrite(char* buf, size_t size, size_t n, void* userp);
  static size_t onRead(char* buf, size_t size, size_t n, void* userp);
  static int onSeek(void* userp, curl_off_t, int);
  static CURLcode onSslCtx(CURL*, void* ctx, void* userp);

  asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) override {
    return hop(this, req, sink);
  }
  static asio::awaitable<HopResult> hop(CurlTransport* self, const HopRequest& req, HopSink& sink);

  // libcurl's words for a failed hop (its error buffer is empty for some
  // codes).
  static std::string curlCause(const Transfer& t) {
    if (t.errbuf[0] != '\0') return t.errbuf;
    return lib().easy_strerror(t.rc);
  }
};

CurlTransport::CurlTransport(asio::io_context& io, const Options& opts)
    : io_(io), opts_(opts), timer_(io), trimTimer_(io) {
  globalInit();
  multi_.reset(lib().multi_init());
  CURLM* m = multi_.get();
  lib().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &CurlTransport::onSocket);
  lib().multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  lib().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &CurlTransport::onTimer);
  lib().multi_setopt(m, CURLMOPT_TIMERDATA, this);
  lib().multi_setopt(m, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  lib().multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // libcurl has one limit for its whole pool. The agent talks to one cloud
  // host, so the per-destination limit is the one that binds.
  lib().multi_setopt(m, CURLMOPT_MAXCONNECTS, long(std::min(opts_.maxIdle, opts_.maxIdlePerHost)));
}

CurlTransport::~CurlTransport() {
  // Every exchange in flight ends with an error; its coroutine resumes
  // later and sees owner == nullptr.
  for (Transfer* t : active_) {
    if (t->inMulti) lib().multi_remove_handle(multi_.get(), t->easy.get());
    t->inMulti = false;
    t->queued = false;
    t->gate = nullptr;
    t->owner = nullptr;
    t->wake.cancel();
  }
  active_.clear();
  alive_.reset();
  multi_.reset();  // closes the pooled connections through onCloseSocket
  timer_.cancel();
  trimTimer_.cancel();
  for (auto& [fd, s] : socks_) {
    s->gone = true;
    s->idleTimer.cancel();
    if (s->desc.is_open()) (void)s->desc.release();
  }
  socks_.clear();
}

std::unique_ptr<CurlTransport::Transfer> CurlTransport::acquire() {
  std::unique_ptr<Transfer> t;
  if (!free_.empty()) {
    t = std::move(free_.back());
    free_.pop_back();
  } else {
    t = std::make_unique<Transfer>(io_);
    t->easy.reset(lib().easy_init());
    CURL* e = t->easy.get();
    Transfer* p = t.get();
    lib().easy_setopt(e, CURLOPT_PRIVATE, p);
    lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(e, CURLOPT_ERRORBUFFER, p->errbuf);
    // Never a proxy, whatever http_proxy, HTTPS_PROXY, ALL_PROXY or
    // NO_PROXY say.
    lib().easy_setopt(e, CURLOPT_PROXY, "");
    lib().easy_setopt(e, CURLOPT_NOPROXY, "*");
    lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    lib().easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    lib().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    lib().easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    lib().easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBufferSize);
    lib().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    lib().easy_setopt(e, CURLOPT_MAXAGE_CONN, kMaxAgeConn);
    // Content-Encoding is handled here, not by libcurl.
    lib().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    lib().easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::onHeader);
    lib().easy_setopt(e, CURLOPT_HEADERDATA, p);
    lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::onWrite);
    lib().easy_setopt(e, CURLOPT_WRITEDATA, p);
    lib().easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransport::onRead);
    lib().easy_setopt(e, CURLOPT_READDATA, p);
    lib().easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlTransport::onSeek);
    lib().easy_setopt(e, CURLOPT_SEEKDATA, p);
    // The socket callbacks get the client, never the transfer: libcurl
    // keeps calling them for a connection after its first transfer ended.
    lib().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::onOpenSocket);
    lib().easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    lib().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::onCloseSocket);
    lib().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    lib().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::onSslCtx);
    lib().easy_setopt(e, CURLOPT_SSL_CTX_DATA, p);
  }
  t->owner = this;
  active_.insert(t.get());
  return t;
}

void CurlTransport::release(std::unique_ptr<Transfer> t) {
  active_.erase(t.get());
  t->headers.reset();
  t->body = nullptr;
  t->sink = nullptr;
  t->url = nullptr;
  t->tls.reset();
  if (free_.size() < kFreeTransfersKept) free_.push_back(std::move(t));
  if (active_.empty()) trimWhenIdle();
}

void CurlTransport::trimWhenIdle() {
  if (trimArmed_) return;
  trimArmed_ = true;
  trimTimer_.expires_after(kIdleTrimAfter);
  trimTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // the client is going away
    trimArmed_ = false;
    if (!active_.empty()) return;  // busy again; the next idle moment trims
    if (free_.size() > kFreeTransfersIdle) free_.resize(kFreeTransfersIdle);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

std::shared_ptr<curl_slist> CurlTransport::headerList(const std::shared_ptr<const HeaderSet>& hs) {
  if (list_ && hs == listKey_) return list_;
  curl_slist* raw = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = lib().slist_append(raw, line.c_str());
    if (next) raw = next;
  };
  for (const auto& [name, value] : hs->fields) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No defaults of libcurl's own ("Accept: */*", a form Content-Type).
  if (!hs->hasAccept) add("Accept:");
  if (!hs->hasContentType) add("Content-Type:");
  list_ = std::shared_ptr<curl_slist>(raw, SlistFree{});
  listKey_ = hs;
  return list_;
}

// HTTPS transfers pass the stream gate of their origin; plain HTTP ones
// (HTTP/1.1 only, one connection each) go straight to libcurl.
void CurlTransport::start(Transfer& t) {
  if (t.https && t.url) {
    Origin& o = originFor(*t.url);
    t.gate = &o;
    if (!admit(o, t)) {
      t.queued = true;
      o.waiting.push_back(&t);
      return;
    }
    ++o.inFlight;
  }
  launch(t);
}

// The hop's time limit counts from here: a wait at the gate is taken off it.
void CurlTransport::launch(Transfer& t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
  lib().easy_setopt(t.easy.get(), CURLOPT_TIMEOUT_MS, long(std::max<long long>(left.count(), 1)));
  t.inMulti = true;
  lib().multi_add_handle(multi_.get(), t.easy.get());
}

void CurlTransport::abort(Transfer& t) {
  if (t.inMulti) lib().multi_remove_handle(multi_.get(), t.easy.get());
  t.inMulti = false;
  leaveGate(t);
}

// Room on the origin's connections: kMaxStreamsPerConnection streams on
// each connection known to speak HTTP/2 (one assumed while none is known, so
// that a first burst waits for the first connection instead of opening one
// each). A full gate lets one transfer past to open the next connection and
// holds the rest until that connection has carried a reply. An origin known
// to speak HTTP/1.1 is not held at all.
bool CurlTransport::admit(Origin& o, const Transfer& t) {
  if (o.known && !o.h2) return true;
  if (o.inFlight < kMaxStreamsPerConnection * std::max(o.h2Conns, 1)) return true;
  if (o.grower) return false;
  o.grower = &t;
  return true;
}

void CurlTransport::leaveGate(Transfer& t) {
  Origin* o = t.gate;
  if (!o) return;
  t.gate = nullptr;
  if (t.queued) {
    t.queued = false;
    o->waiting.erase(std::find(o->waiting.begin(), o->waiting.end(), &t));
    return;
  }
  --o->inFlight;
  if (o->grower == &t) o->grower = nullptr;
  pump(*o);
}

void CurlTransport::pump(Origin& o) {
  while (!o.waiting.empty()) {
    Transfer* next = o.waiting.front();
    if (!admit(o, *next)) break;
    o.waiting.pop_front();
    next->queued = false;
    ++o.inFlight;
    launch(*next);
  }
}

void CurlTransport::action(curl_socket_t fd, int ev) {
  int running = 0;
  lib().multi_socket_action(multi_.get(), fd, ev, &running);
  drainDone();
}

void CurlTransport::drainDone() {
  int left = 0;
  while (CURLMsg* msg = lib().multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    Transfer* t = nullptr;
    lib().easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t) finish(*t, rc);
  }
}

void CurlTransport::finish(Transfer& t, CURLcode rc) {
  long version = 0;
  lib().easy_getinfo(t.easy.get(), CURLINFO_HTTP_VERSION, &version);
  curl_socket_t fd = CURL_SOCKET_BAD;
  lib().easy_getinfo(t.easy.get(), CURLINFO_ACTIVESOCKET, &fd);
  if (t.anyResponse && version != 0) {
    const bool h2 = version == CURL_HTTP_VERSION_2_0;
    if (t.url) noteOrigin(*t.url, h2);
    if (fd != CURL_SOCKET_BAD) {
      if (auto it = socks_.find(fd); it != socks_.end()) {
        Sock& s = *it->second;
        s.marked = true;
        s.tls = t.https;
        s.h2 = h2;
        if (h2 && t.gate && !s.gate) {
          // One more connection with room for streams: the one that a
          // grower was let through to open, most likely.
          s.gate = t.gate;
          ++s.gate->h2Conns;
          s.gate->grower = nullptr;
        }
      }
    }
  }
  abort(t);
  t.done = true;
  t.rc = rc;
  t.wake.cancel();
}

bool CurlTransport::originIsH2(const Url& u) const {
  for (const auto& o : origins_) {
    if (o->scheme == u.scheme && o->host == u.host && o->port == u.port) return o->known && o->h2;
  }
  return false;
}

CurlTransport::Origin& CurlTransport::originFor(const Url& u) {
  for (const auto& o : origins_) {
    if (o->scheme == u.scheme && o->host == u.host && o->port == u.port) return *o;
  }
  // Forget an unused destination before keeping more than a few: the
  // agent has one, a redirect may add another.
  constexpr std::size_t kOriginsKept = 16;
  if (origins_.size() >= kOriginsKept) {
    auto unused = std::find_if(origins_.begin(), origins_.end(), [](const auto& o) {
      return o->inFlight == 0 && o->waiting.empty() && o->h2Conns == 0;
    });
    if (unused != origins_.end()) origins_.erase(unused);
  }
  auto o = std::make_unique<Origin>();
  o->scheme = u.scheme;
  o->host = u.host;
  o->port = u.port;
  origins_.push_back(std::move(o));
  return *origins_.back();
}

void CurlTransport::noteOrigin(const Url& u, bool h2) {
  Origin& o = originFor(u);
  const bool wasGated = !o.known || o.h2;
  o.known = true;
  o.h2 = h2;
  if (wasGated && !h2) pump(o);  // HTTP/1.1 after all: nothing waits for streams
}

// ---- sockets and timer -------------------------------------------------

void CurlTransport::arm(const std::shared_ptr<Sock>& s) {
  if (s->gone) return;
  const bool wantRead = (s->want & CURL_POLL_IN) || (s->idle && s->watch);
  if (wantRead && !s->readArmed) {
    s->readArmed = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                       [this, s](const asio::error_code& ec) {
                         // Released or closed: `this` may be gone too.
                         if (!s->gone) onReady(s, true, ec);
                       });
  }
  if ((s->want & CURL_POLL_OUT) && !s->writeArmed) {
    s->writeArmed = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       [this, s](const asio::error_code& ec) {
                         // Released or closed: `this` may be gone too.
                         if (!s->gone) onReady(s, false, ec);
                       });
  }
}

// A wait that completes for a direction libcurl no longer wants is ignored,
// not cancelled: the next arm() reuses it.
void CurlTransport::onReady(const std::shared_ptr<Sock>& s, bool read, const asio::error_code& ec) {
  (read ? s->readArmed : s->writeArmed) = false;
  if (ec == asio::error::operation_aborted) {
    arm(s);
    return;
  }
  const int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
  if (s->want & bit) {
    action(s->fd, (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | (ec ? CURL_CSELECT_ERR : 0));
  } else if (read && s->idle && s->watch) {
    idleReadable(s);
  }
  if (!s->gone) arm(s);
}

void CurlTransport::goIdle(const std::shared_ptr<Sock>& s) {
  s->want = 0;
  s->idle = true;
  s->watch = true;
  const unsigned gen = ++s->idleGen;
  s->idleTimer.expires_after(opts_.idleTimeout);
  s->idleTimer.async_wait([this, s, gen](const asio::error_code& ec) {
    if (ec || s->gone || !s->idle || s->idleGen != gen) return;
    closeIdle(*s);
  });
  arm(s);
}

// libcurl owns the fd: a shutdown makes its liveness check drop the
// connection at the next look. Unread bytes are drained first, or its
// peek would still see a live connection.
void CurlTransport::closeIdle(Sock& s) {
  char buf[512];
  for (int i = 0; i < kDrainReadsMax; ++i) {
    if (::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  }
  ::shutdown(s.fd, SHUT_RDWR);
  s.watch = false;
  s.idleTimer.cancel();
}

// Bytes on a connection no transfer uses. HTTP/1.1 allows none: the
// connection is closed, with a log line when they can be read. HTTP/2
// connections are left alone (PING, SETTINGS and GOAWAY are normal there;
// libcurl reads them when it next uses the connection).
void CurlTransport::idleReadable(const std::shared_ptr<Sock>& s) {
  if (!s->marked || s->h2) {
    s->watch = false;  // stop watching; the idle timer still runs
    return;
  }
  char buf[kUnsolicitedPeekMax];
  const ssize_t n = ::recv(s->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0 && !s->tls) {
    std::string_view got(buf, std::size_t(n));
    if (!isTimeoutStatusLine(got)) {
      logging::log("Unsolicited response received on idle HTTP channel starting with " + quoteBytes(got) +
                   "; err=<nil>");
    }
  }
  // n == 0: the server closed; libcurl drops it silently on its next look.
  closeIdle(*s);
}

int CurlTransport::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlTransport*>(userp);
  auto it = self->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->socks_.end()) return 0;
    std::shared_ptr<Sock> s = it->second;
    if (s->connection) {
      self->goIdle(s);
    } else {
      s->gone = true;
      s->idleTimer.cancel();
      (void)s->desc.release();
      self->socks_.erase(it);
    }
    return 0;
  }
  if (it == self->socks_.end()) {
    it = self->socks_.emplace(fd, std::make_shared<Sock>(self->io_, fd, false)).first;
  }
  const std::shared_ptr<Sock>& s = it->second;
  if (s->idle) {
    s->idle = false;
    ++s->idleGen;
    s->idleTimer.cancel();
  }
  s->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  self->arm(s);
  return 0;
}

int CurlTransport::onTimer(CURLM*, long ms, void* userp) {
  auto* self = static_cast<CurlTransport*>(userp);
  const unsigned gen = ++self->timerGen_;
  if (ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Never act from inside the callback: a zero time-out runs from the loop.
  if (ms == 0) {
    self->timer_.cancel();
    asio::post(self->io_, [self, gen, alive = std::weak_ptr<bool>(self->alive_)] {
      if (!alive.expired() && self->timerGen_ == gen) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(ms));
  self->timer_.async_wait([self](const asio::error_code& ec) {
    if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t CurlTransport::onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<CurlTransport*>(clientp);
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    // A helper fd of libcurl's with this number was closed unseen.
    it->second->gone = true;
    (void)it->second->desc.release();
    self->socks_.erase(it);
  }
  self->socks_.emplace(fd, std::make_shared<Sock>(self->io_, fd, true));
  return fd;
}

int CurlTransport::onCloseSocket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<CurlTransport*>(clientp);
  if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
    Sock& s = *it->second;
    s.gone = true;
    s.idleTimer.cancel();
    if (s.desc.is_open()) (void)s.desc.release();
    if (s.gate) {
      --s.gate->h2Conns;
      s.gate = nullptr;
    }
    self->socks_.erase(it);
  }
  return ::close(fd);
}

// ---- transfer callbacks ------------------------------------------------

size_t CurlTransport::onHeader(char* buf, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (t.headersDone) return len;  // trailers
  t.anyResponse = true;
  std::string_view line(buf, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block (an interim 1xx one may come first).
    const std::size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t.status = status;
    t.location.clear();
    t.contentEncoding.clear();
    t.haveEncoding = false;
    t.contentLength = -1;
    return len;
  }
  line = trim(line);
  if (!line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "location")) {
      if (t.location.empty()) t.location.assign(value);
    } else if (equalsIgnoreCase(name, "content-encoding")) {
      if (!t.haveEncoding) t.contentEncoding.assign(value);
      t.haveEncoding = true;
    } else if (equalsIgnoreCase(name, "content-length")) {
      long long v = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (1LL << 50)) {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) t.contentLength = v;
    }
    return len;
  }
  // The blank line that ends a header block.
  if (t.status < 200) return len;
  t.headersDone = true;
  HopHead h;
  h.status = t.status;
  h.location = t.location;
  h.contentEncoding = t.contentEncoding;
  h.haveEncoding = t.haveEncoding;
  h.contentLength = t.contentLength;
  if (t.sink->head(h)) return len;
  // The body is not wanted: the transfer ends here.
  t.declined = true;
  return 0;
}

size_t CurlTransport::onWrite(char* buf, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (!t.headersDone || t.declined || t.stopped) return 0;
  if (!t.sink->body(std::string_view(buf, len))) {
    t.stopped = true;
    return 0;
  }
  return len;
}

size_t CurlTransport::onRead(char* buf, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  if (!t.body) return 0;
  const std::size_t len = std::min(size * n, t.body->size() - t.sent);
  std::memcpy(buf, t.body->data() + t.sent, len);
  t.sent += len;
  return len;
}

// libcurl asks to rewind the body when it wants to send a request again by
// itself (a reused HTTP/1.1 connection that died after the request went
// out, a refused HTTP/2 stream). Always refused: a written HTTP/1.1 POST is
// never sent twice, and HTTP/2 repeats follow the exchange's own schedule.
int CurlTransport::onSeek(void* userp, curl_off_t, int) {
  static_cast<Transfer*>(userp)->rewindRefused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

CURLcode CurlTransport::onSslCtx(CURL*, void* ctx, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  auto* sslCtx = static_cast<SSL_CTX*>(ctx);
  auto tag = std::make_shared<TlsTag>();
  auto* holder = new std::shared_ptr<TlsTag>(tag);
  if (SSL_CTX_set_ex_data(sslCtx, tlsTagIndex(), holder) != 1) {
    delete holder;
  } else {
    t.tls = std::move(tag);
    SSL_CTX_set_msg_callback(sslCtx, &onTlsMessage);
    SSL_CTX_set_info_callback(sslCtx, &onTlsInfo);
  }
  if (t.owner && !t.owner->opts_.extraRootsFile.empty()) {
    if (SSL_CTX_load_verify_locations(sslCtx, t.owner->opts_.extraRootsFile.c_str(), nullptr) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}
// ---- one hop ----------------------------------------------------------

// Reaches the transport only through t->owner, which is checked after the
// suspension (the transport may be gone).
asio::awaitable<HopResult> CurlTransport::hop(CurlTransport* self, const HopRequest& req, HopSink& sink) {
  using asio::experimental::as_tuple;
  using asio::use_awaitable;

  std::unique_ptr<Transfer> t = self->acquire();
  t->resetReply();
  t->headers = self->headerList(req.headers);
  t->sink = &sink;
  t->body = req.post ? req.body : nullptr;
  t->url = req.url;
  t->https = req.url->scheme == "https";
  t->deadline = req.deadline;

  CURL* e = t->easy.get();
  lib().easy_setopt(e, CURLOPT_URL, req.target->c_str());
  lib().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
  lib().easy_setopt(e, CURLOPT_PIPEWAIT, req.http2 ? 1L : 0L);
  lib().easy_setopt(e, CURLOPT_HTTP_VERSION, req.http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  if (req.post) {
    lib().easy_setopt(e, CURLOPT_POST, 1L);
    lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
  } else {
    lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.basicAuth) {
    lib().easy_setopt(e, CURLOPT_USERNAME, req.url->user().c_str());
    lib().easy_setopt(e, CURLOPT_PASSWORD, req.url->password().c_str());
  } else {
    lib().easy_setopt(e, CURLOPT_USERNAME, static_cast<char*>(nullptr));
    lib().easy_setopt(e, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
  }

  self->start(*t);
  t->wake.expires_at(req.deadline + kBackstopSlack);
  while (!t->done && t->owner) {
    auto [ec] = co_await t->wake.async_wait(as_tuple(use_awaitable));
    if (!ec) break;  // the backstop
  }
  HopResult res;
  if (!t->owner) {
    res.end = HopEnd::closed;
    co_return res;
  }
  self = t->owner;
  res.anyResponse = t->anyResponse;
  if (!t->done) {
    self->abort(*t);
    res.end = HopEnd::timeout;
  } else if (t->rc == CURLE_OK || (t->rc == CURLE_WRITE_ERROR && t->declined)) {
    res.end = HopEnd::done;
  } else if (t->rc == CURLE_WRITE_ERROR && t->stopped) {
    res.end = HopEnd::stopped;
  } else if (t->rc == CURLE_OPERATION_TIMEDOUT) {
    res.end = HopEnd::timeout;
  } else {
    res.end = HopEnd::failed;
    if (t->tls && t->tls->plainHttpReply) {
      res.cause = "http: server gave HTTP response to HTTPS client";
    } else {
      res.cause = curlCause(*t);
      const bool overH2 = t->https && ((t->tls && t->tls->h2) || self->originIsH2(*req.url));
      res.retryable = overH2 && !t->anyResponse &&
                      (t->rc == CURLE_SEND_FAIL_REWIND || t->rc == CURLE_HTTP2 || t->rc == CURLE_RECV_ERROR ||
                       t->rc == CURLE_SEND_ERROR);
      res.lostAfterWrite = t->rewindRefused;
    }
  }
  self->release(std::move(t));
  co_return res;
}

// What the hops get when libcurl cannot be loaded.
class NoCurlTransport final : public Transport {
 public:
  explicit NoCurlTransport(std::string cause) : cause_(std::move(cause)) {}
  asio::awaitable<HopResult> send(const HopRequest&, HopSink&) override {
    HopResult r;
    r.end = HopEnd::failed;
    r.cause = cause_;
    co_return r;
  }

 private:
  std::string cause_;
};

std::unique_ptr<Transport> makeCurlTransport(asio::io_context& io, const Options& opts) {
  if (const std::string& err = curlLoad().error; !err.empty()) return std::make_unique<NoCurlTransport>(err);
  return std::make_unique<CurlTransport>(io, opts);
}

}  // namespace httpc
