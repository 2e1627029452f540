// The HTTP engine: one hop of the exchange on connections of our own, all on
// the caller's loop. One connection layer (TCP, TLS through the seam of
// tls.hpp, ALPN) carries HTTP/2 (the session of h2.hpp over nghttp2, fed
// the bytes read and drained into the write queue) when the server picks
// "h2", else HTTP/1.1 (own framing, h1.hpp) on the connection already
// handshaken; plain http:// is HTTP/1.1 on TCP. One pool for both (pool.hpp
// keeps the idle rules).
//
// Writes: everything a connection sends goes through one ordered queue of
// wire bytes. Plaintext is encrypted whole into it; the socket takes what
// it can and the rest waits for the socket to be writable, in order. Over
// HTTP/2 nothing more is taken from nghttp2 while the queue holds bytes, so
// frames (a cancel's RST_STREAM included) stay queued inside nghttp2 and
// come out after what was already taken: no byte is lost, doubled or
// reordered whatever the socket accepts.
//
// Connections of a destination: an HTTP/2 one carries up to the server's
// SETTINGS_MAX_CONCURRENT_STREAMS (100 until they arrive, never more than
// kMaxStreams); hops that find every connection full wait in order while as
// many connections open as their number needs. A server that allows 0
// streams makes its hops wait (within their deadline), not open more. An
// HTTP/1.1 connection carries one request at a time; a hop takes the most
// recently used idle one or opens its own. A read is always pending, so a
// server that closes, says GOAWAY or sends bytes on an idle connection is
// seen at once. A connection whose HTTP/2 session failed leaves the pool at
// once; openings after failures pause (kReopenPause, doubling to
// kReopenPauseMax).
//
// A server may retire each HTTP/2 connection after a number of streams that
// it announces nowhere (nginx's keepalive_requests): its GOAWAY's
// last-stream-id tells the number, the streams above it go again at once
// on connections opened for all of them together, and later connections of
// the destination carry no more than that number in all, so that nothing
// is sent that the server would refuse.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include "httpc/h1.hpp"
#include "httpc/h2.hpp"
#include "httpc/net.hpp"
#include "httpc/pool.hpp"
#include "httpc/tls.hpp"
#include "httpc/transport.hpp"
#include "httpc/url.hpp"
#include "logging/logger.hpp"
#include "platform/error_text.hpp"

namespace httpc {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kSocketChunk = 16 * 1024;  // wire bytes read per receive
constexpr std::size_t kWriteBatch = 64 * 1024;   // frames gathered per TLS write
constexpr std::size_t kUnsolicitedShown = 4096;  // bytes of an unsolicited reply logged
constexpr std::size_t kOriginsKept = 16;
constexpr auto kIdleTrimAfter = std::chrono::seconds(1);
constexpr auto kReopenPause = std::chrono::milliseconds(250);
constexpr auto kReopenPauseMax = std::chrono::seconds(2);

}  // namespace

class Engine final : public Transport {
 public:
  struct Conn;
  struct Origin;
  enum class Proto { unknown, h2, h1 };

  // One hop, held in the frame of the coroutine that sends it.
  struct Stream : H2Stream {
    explicit Stream(asio::io_context& io) : wake(io) {}
    ~Stream() {
      // A frame destroyed while suspended (the loop shutting down).
      if (owner && !done) owner->detach(*this);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Engine* owner = nullptr;  // null once the engine is gone
    asio::steady_timer wake;  // cancelled when the hop ends
    Origin* origin = nullptr;
    Conn* conn = nullptr;  // the connection carrying it, once sent
    bool queued = false;   // in origin->waiting

    bool done = false;
    HopEnd end = HopEnd::done;
    bool lostAfterWrite = false;
  };

  // What the HTTP/1.1 parser finds, handed on to the hop's sink.
  struct H1Bridge final : H1Sink {
    Stream* st = nullptr;
    bool declined = false;  // head() wanted no body
    bool stopped = false;   // body() wanted no more
    bool onHead(const H1Head& h) override {
      st->headersDone = true;
      HopHead hh;
      hh.status = h.status;
      hh.location = h.location;
      hh.contentEncoding = h.contentEncoding;
      hh.haveEncoding = h.haveEncoding;
      hh.contentLength = h.contentLength;
      if (!st->sink->head(hh)) declined = true;
      return !declined;
    }
    bool onBody(std::string_view b) override {
      if (!st->sink->body(b)) stopped = true;
      return !stopped;
    }
  };

  struct Conn : std::enable_shared_from_this<Conn>, H2Owner {
    Conn(Engine& e, Origin& o, IdleLedger::Id i)
        : owner(&e), origin(&o), id(i), sock(e.io_), resolver(e.io_), timer(e.io_) {}
    void ended(H2Stream& st, HopEnd end) override { owner->finish(static_cast<Stream&>(st), end); }
    void answered() override { origin->failures = 0; }
    enum class State { opening, ready, closed };
    Engine* owner;
    Origin* origin;
    IdleLedger::Id id;
    tcp::socket sock;
    tcp::resolver resolver;
    asio::steady_timer timer;  // the opening deadline
    std::unique_ptr<TlsSession> tls;  // null: plain TCP
    State state = State::opening;
    Proto proto = Proto::unknown;
    bool readArmed = false;
    std::unique_ptr<char[]> in{new char[kSocketChunk]};
    std::string sniff;  // the first wire bytes of a TLS connection
    std::string plain;  // decrypted bytes not yet handled

    // The write queue: wire bytes in order; out[outAt..] not yet sent.
    std::string out;
    std::size_t outAt = 0;
    bool writeBlocked = false;
    std::uint64_t queuedTotal = 0;  // wire bytes ever queued
    std::uint64_t sentTotal = 0;    // wire bytes the socket took

    // HTTP/2: the session and its streams (h2.hpp).
    std::unique_ptr<H2Session> h2;
    bool flushPosted = false;
    std::string batch;  // frames gathered for one TLS write

    // HTTP/1.1.
    Stream* active = nullptr;
    bool used = false;    // a request went out on it
    bool reused = false;  // the current request is not its first
    std::uint64_t requestAt = 0;  // queuedTotal before the current request
    H1ResponseParser parser;
    H1Bridge bridge;
  };

  struct Origin {
    explicit Origin(asio::io_context& io) : retry(io) {}
    std::string scheme, host, port;  // as in the URL
    std::string key;                 // the destination: scheme, host, port
    std::string connectHost;         // unescaped, no brackets
    std::string connectPort;         // the scheme's port when the URL names none
    std::string authority;           // Host / :authority, the default port left out
    bool ipLiteral = false;
    bool tls = false;
    Proto proto = Proto::unknown;
    int failures = 0;                 // openings or sessions failed in a row
    // HTTP/2: the streams the server lets one connection carry in all
    // before it retires it with GOAWAY.
    H2Retirement retirement;
    Clock::time_point noOpenUntil{};  // after a failure: no new opening before
    asio::steady_timer retry;         // pumps again when the pause ends
    bool retryArmed = false;
    bool pumpPosted = false;
    std::vector<std::shared_ptr<Conn>> conns;
    std::deque<Stream*> waiting;
  };

  Engine(asio::io_context& io, const Options& opts);
  ~Engine() override;

  asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) override {
    return hop(this, req, sink, originFor(*req.url));
  }

 private:
  static asio::awaitable<HopResult> hop(Engine* self, const HopRequest& req, HopSink& sink, Origin& o);

  Origin& originFor(const Url& u);
  void pump(Origin& o);
  void armRetry(Origin& o);
  void schedulePump(Origin& o);
  std::uint32_t room(const Conn& c) const;
  std::uint32_t perConnection(const Origin& o) const;
  void open(Origin& o);
  void connected(const std::shared_ptr<Conn>& c);
  void handshake(const std::shared_ptr<Conn>& c);
  void ready(const std::shared_ptr<Conn>& c, Proto proto);
  void openFailed(const std::shared_ptr<Conn>& c, std::string cause);
  void noteFailure(Origin& o);
  void finish(Stream& st, HopEnd end);
  void cancel(Stream& st);
  void detach(Stream& st);

  // The connection layer.
  void armRead(const std::shared_ptr<Conn>& c);
  void onWire(const std::shared_ptr<Conn>& c, std::size_t n);
  void onClosedByPeer(const std::shared_ptr<Conn>& c, const std::string& cause);
  [[nodiscard]] bool queue(const std::shared_ptr<Conn>& c, std::string_view plain);
  [[nodiscard]] bool sendQueued(const std::shared_ptr<Conn>& c);
  void fail(const std::shared_ptr<Conn>& c, const std::string& cause);
  void close(Conn& c);
  void drop(Conn& c);

  // HTTP/2.
  void h2Submit(Conn& c, Stream& st);
  void h2Received(const std::shared_ptr<Conn>& c, bool readMore = true);
  void h2Flush(const std::shared_ptr<Conn>& c);
  bool h2Over(const std::shared_ptr<Conn>& c);
  void scheduleFlush(Conn& c);

  // HTTP/1.1.
  void h1Start(const std::shared_ptr<Conn>& c, Stream& st);
  void h1Received(const std::shared_ptr<Conn>& c);
  void h1Lost(const std::shared_ptr<Conn>& c, const std::string& cause);
  void h1Unsolicited(const std::shared_ptr<Conn>& c);
  const std::string& h1Fields(const HopRequest& req);

  // The pool.
  void becameIdle(Conn& c);
  void notIdle(Conn& c);
  void closeIds(const std::vector<IdleLedger::Id>& ids);
  void armIdleTimer(Clock::time_point at);
  void hopEnded();
  void armTrim(Clock::duration after);

  asio::io_context& io_;
  Options opts_;
  std::unique_ptr<TlsContext> tls_;
  std::string tlsSetupError_;  // non-empty: no TLS connection can be made
  H2Context h2ctx_;
  std::vector<std::unique_ptr<Origin>> origins_;
  IdleLedger ledger_;
  std::unordered_map<IdleLedger::Id, Conn*> conns_;
  IdleLedger::Id nextId_ = 1;
  asio::steady_timer idleTimer_;
  bool idleArmed_ = false;
  Clock::time_point idleAt_{};
  // The HTTP/1.1 field lines of the last header set.
  std::shared_ptr<const HeaderSet> h1Key_;
  std::string h1Fields_;
  std::string request_;  // the HTTP/1.1 request being written
  int inFlight_ = 0;
  Clock::time_point lastHopEnd_{};
  asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Engine::Engine(asio::io_context& io, const Options& opts)
    : io_(io),
      opts_(opts),
      ledger_(IdleLedger::Limits{opts.maxIdlePerHost, opts.maxIdle, opts.idleTimeout}),
      idleTimer_(io),
      trimTimer_(io) {
  TlsOptions tlsOpts;
  tlsOpts.extraRootsFile = opts_.extraRootsFile;
  auto ctx = makeTlsContext(tlsOpts);
  if (ctx) {
    tls_ = std::move(*ctx.value);
  } else {
    tlsSetupError_ = ctx.err.text;
  }
}

Engine::~Engine() {
  alive_.reset();
  for (auto& o : origins_) {
    for (Stream* st : o->waiting) {
      st->owner = nullptr;
      st->queued = false;
      st->wake.cancel();
    }
    o->waiting.clear();
    for (auto& c : o->conns) {
      if (c->h2) {
        for (H2Stream* h : c->h2->takeStreams()) {
          auto* st = static_cast<Stream*>(h);
          st->owner = nullptr;
          st->conn = nullptr;
          st->wake.cancel();
        }
      }
      if (Stream* st = c->active) {
        st->owner = nullptr;
        st->conn = nullptr;
        st->wake.cancel();
        c->active = nullptr;
      }
      close(*c);
    }
    o->conns.clear();
  }
}

Engine::Origin& Engine::originFor(const Url& u) {
  for (const auto& o : origins_) {
    if (o->host == u.host && o->port == u.port && o->scheme == u.scheme) return *o;
  }
  if (origins_.size() >= kOriginsKept) {
    auto unused = std::find_if(origins_.begin(), origins_.end(),
                               [](const auto& o) { return o->conns.empty() && o->waiting.empty(); });
    if (unused != origins_.end()) origins_.erase(unused);
  }
  auto o = std::make_unique<Origin>(io_);
  o->scheme = u.scheme;
  o->host = u.host;
  o->port = u.port;
  o->key = u.origin();
  o->tls = u.scheme == "https";
  if (!o->tls) o->proto = Proto::h1;  // plain TCP speaks HTTP/1.1 only
  // The authority of the canonical form: host unescaped, IPv6 in brackets.
  const std::string wire = u.wireText();
  const std::size_t start = wire.find("://") + 3;
  const std::string hostPort = wire.substr(start, wire.find('/', start) - start);
  const std::string host = u.port.empty() ? hostPort : hostPort.substr(0, hostPort.size() - u.port.size() - 1);
  const std::string defaultPort = o->tls ? "443" : "80";
  o->connectPort = u.port.empty() ? defaultPort : u.port;
  o->authority = u.port.empty() || u.port == defaultPort ? host : hostPort;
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

asio::awaitable<HopResult> Engine::hop(Engine* self, const HopRequest& req, HopSink& sink, Origin& o) {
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
  res.end = st.end;
  res.anyResponse = st.anyResponse;
  res.retryable = st.retryable;
  res.lostAfterWrite = st.lostAfterWrite;
  res.cause = std::move(st.cause);
  co_return res;
}

// New streams a connection can take now (a request over the server's
// limit would be refused).
std::uint32_t Engine::room(const Conn& c) const {
  if (c.state != Conn::State::ready || c.proto != Proto::h2 || !c.h2) return 0;
  return c.h2->room();
}

// Streams a new connection of the destination is expected to take.
std::uint32_t Engine::perConnection(const Origin& o) const {
  const std::uint32_t after = o.retirement.after;
  return after ? std::min(after, kAssumedStreams) : kAssumedStreams;
}

// Waiting hops go onto connections that can take them (HTTP/2: the first
// connection with room first, so that few connections carry the load;
// HTTP/1.1: the most recently used idle one); for the rest, enough new
// connections are opened, unless openings pause after failures.
void Engine::pump(Origin& o) {
  if (o.waiting.empty()) return;
  std::size_t coming = 0;
  bool serving = false;  // a connection that will free up room
  if (o.proto == Proto::h1) {
    while (!o.waiting.empty()) {
      const auto id = ledger_.take(o.key);
      if (!id) break;
      const auto found = conns_.find(*id);
      if (found == conns_.end()) continue;
      Conn* c = found->second;
      Stream* st = o.waiting.front();
      o.waiting.pop_front();
      st->queued = false;
      h1Start(c->shared_from_this(), *st);
    }
    for (const auto& c : o.conns) {
      if (c->state == Conn::State::opening) ++coming;
      serving = serving || (c->state == Conn::State::ready && c->active);
    }
  } else {
    for (std::size_t i = 0; i < o.conns.size() && !o.waiting.empty(); ++i) {
      Conn& c = *o.conns[i];
      if (c.state == Conn::State::closed || c.proto == Proto::h1) continue;
      if (c.state == Conn::State::opening ||
          (c.state == Conn::State::ready && !c.h2->settingsSeen() && !c.h2->goingAway())) {
        coming += perConnection(o);  // its limit is not known yet
        continue;
      }
      if (c.h2->goingAway()) continue;
      serving = true;
      if (c.h2->limit() == 0) {
        // RFC 9113 6.5.2: 0 streams for now. The hops wait for it to allow
        // some (or for their deadline); more connections would be told the
        // same.
        coming = o.waiting.size();
        break;
      }
      for (std::uint32_t n = room(c); n > 0 && !o.waiting.empty(); --n) {
        Stream* st = o.waiting.front();
        o.waiting.pop_front();
        st->queued = false;
        h2Submit(c, *st);
      }
    }
  }
  if (o.waiting.size() <= coming) return;
  if (Clock::now() < o.noOpenUntil) {
    if (!serving && coming == 0) armRetry(o);
    return;
  }
  const std::size_t each = o.proto == Proto::h1 ? 1 : perConnection(o);
  while (o.waiting.size() > coming) {
    open(o);
    coming += each;
  }
}

// The pause after a failure is over: the waiting hops may open again.
void Engine::armRetry(Origin& o) {
  if (o.retryArmed) return;
  o.retryArmed = true;
  o.retry.expires_at(o.noOpenUntil);
  o.retry.async_wait([this, &o, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || alive.expired()) return;  // the origin or the engine is gone
    o.retryArmed = false;
    pump(o);
  });
}

// A connection left while hops wait: they look again once the loop comes
// round (not from inside whatever dropped it).
void Engine::schedulePump(Origin& o) {
  if (o.pumpPosted || o.waiting.empty()) return;
  o.pumpPosted = true;
  asio::post(io_, [this, op = &o, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    // The origin may have been forgotten meanwhile (nothing waited on it).
    for (const auto& o : origins_) {
      if (o.get() != op) continue;
      o->pumpPosted = false;
      pump(*o);
      return;
    }
  });
}

void Engine::noteFailure(Origin& o) {
  ++o.failures;
  auto pause = kReopenPause * (1 << std::min(o.failures - 1, 3));
  o.noOpenUntil = Clock::now() + std::min<Clock::duration>(pause, kReopenPauseMax);
}

// Takes the hop off its connection; nghttp2 forgets it too.
void Engine::detach(Stream& st) {
  if (st.queued) {
    auto& w = st.origin->waiting;
    w.erase(std::find(w.begin(), w.end(), &st));
    st.queued = false;
  }
  Conn* c = st.conn;
  if (!c) return;
  st.conn = nullptr;
  if (c->proto == Proto::h1) {
    if (c->active == &st) c->active = nullptr;
    return;
  }
  if (!c->h2) return;
  c->h2->forget(st);
  if (c->h2->streams().empty() && c->state == Conn::State::ready) becameIdle(*c);
}

void Engine::finish(Stream& st, HopEnd end) {
  if (st.done) return;
  detach(st);
  st.done = true;
  st.end = end;
  st.wake.cancel();
}

// The hop is given up (its deadline, or the sink wants no more). HTTP/2:
// the server is told to stop the stream. HTTP/1.1: the connection cannot
// carry another request before this reply ends, so it is closed.
void Engine::cancel(Stream& st) {
  Conn* c = st.conn;
  if (c && c->proto == Proto::h1) {
    detach(st);
    drop(*c);
    return;
  }
  if (c && c->h2 && c->state == Conn::State::ready) {
    c->h2->cancel(st);
    scheduleFlush(*c);
  }
  detach(st);
}

// ---- connections ------------------------------------------------------

void Engine::open(Origin& o) {
  auto c = std::make_shared<Conn>(*this, o, nextId_++);
  conns_.emplace(c->id, c.get());
  o.conns.push_back(c);
  if (o.tls && !tls_) {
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
  auto onResolved = [this, c](const asio::error_code& ec, tcp::resolver::results_type results) {
    if (c->state != Conn::State::opening) return;
    if (ec) {
      openFailed(c, "Could not resolve host: " + c->origin->connectHost);
      return;
    }
    asio::async_connect(c->sock, results, [this, c](const asio::error_code& ec2, const tcp::endpoint&) {
      if (c->state != Conn::State::opening) return;
      if (ec2) {
        openFailed(c, "Failed to connect to " + c->origin->connectHost + " port " + c->origin->connectPort + ": " +
                          platform::errorText(ec2));
        return;
      }
      connected(c);
    });
  };
  const auto flags = o.ipLiteral ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                 : tcp::resolver::numeric_service;
  c->resolver.async_resolve(o.connectHost, o.connectPort, flags, onResolved);
}

void Engine::connected(const std::shared_ptr<Conn>& c) {
  asio::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);
  c->sock.non_blocking(true, ignored);
  const Origin& o = *c->origin;
  if (!o.tls) {
    ready(c, Proto::h1);
    return;
  }
  c->tls = tls_->newSession(o.connectHost, o.ipLiteral, true);
  if (!c->tls) {
    openFailed(c, "TLS set-up: out of memory");
    return;
  }
  handshake(c);
}

void Engine::handshake(const std::shared_ptr<Conn>& c) {
  const TlsState s = c->tls->handshake();
  const std::uint64_t before = c->queuedTotal;
  std::string wire;
  c->tls->takeCiphertext(wire);
  if (!wire.empty()) {
    c->out.append(wire);
    c->queuedTotal += wire.size();
  }
  if (c->queuedTotal != before && !sendQueued(c)) return;
  switch (s) {
    case TlsState::open:
      // Application data that came with the end of the handshake.
      if (c->tls->read(c->plain) == TlsState::failed) {
        openFailed(c, c->tls->error());
        return;
      }
      ready(c, c->tls->alpn() == "h2" ? Proto::h2 : Proto::h1);
      return;
    case TlsState::handshaking:
      armRead(c);
      return;
    default:
      openFailed(c, c->tls->error());
      return;
  }
}

void Engine::ready(const std::shared_ptr<Conn>& c, Proto proto) {
  Origin& o = *c->origin;
  c->proto = proto;
  if (o.proto == Proto::unknown) o.proto = proto;
  c->timer.cancel();
  if (proto == Proto::h1) {
    // The connection is handshaken: the first waiting hop takes it.
    o.proto = Proto::h1;
    c->state = Conn::State::ready;
    if (!o.waiting.empty()) {
      Stream* st = o.waiting.front();
      o.waiting.pop_front();
      st->queued = false;
      h1Start(c, *st);
      if (c->state != Conn::State::ready) return;
    } else {
      becameIdle(*c);
    }
    if (c->state == Conn::State::ready && !c->plain.empty()) h1Received(c);
    if (c->state != Conn::State::ready) return;
    armRead(c);
    pump(o);
    return;
  }
  c->h2 = std::make_unique<H2Session>(h2ctx_, *c, o.retirement);
  if (base::Error e = c->h2->start()) {
    openFailed(c, e.text);
    return;
  }
  c->state = Conn::State::ready;
  becameIdle(*c);
  // What came with the end of the handshake (the server's SETTINGS, most
  // often), then the waiting hops, then the next read.
  h2Received(c);
}

// A connection that could not be opened. The hops waiting for it fail with
// its cause unless another connection of the destination may still take
// them.
void Engine::openFailed(const std::shared_ptr<Conn>& c, std::string cause) {
  Origin& o = *c->origin;
  drop(*c);
  noteFailure(o);
  const bool other = std::any_of(o.conns.begin(), o.conns.end(), [&](const auto& k) {
    return k->state == Conn::State::opening || (k->state == Conn::State::ready && !(k->h2 && k->h2->goingAway()));
  });
  if (!other) {
    while (!o.waiting.empty()) {
      Stream* st = o.waiting.front();
      st->cause = cause;
      finish(*st, HopEnd::failed);
    }
  }
  pump(o);
}

// One receive is always pending on a connection, idle or not: a server
// that closes, says GOAWAY or sends stray bytes is seen at once.
void Engine::armRead(const std::shared_ptr<Conn>& c) {
  if (c->readArmed || c->state == Conn::State::closed) return;
  c->readArmed = true;
  c->sock.async_read_some(asio::buffer(c->in.get(), kSocketChunk), [c](const asio::error_code& ec, std::size_t n) {
    c->readArmed = false;
    if (c->state == Conn::State::closed) return;
    Engine* self = c->owner;
    if (ec) {
      const bool tlsOpening = c->state == Conn::State::opening;
      const std::string cause = ec == asio::error::eof ? std::string("connection closed by the server")
                                                       : "read: " + platform::errorText(ec);
      if (tlsOpening) {
        self->openFailed(c, "TLS handshake: " + cause);
      } else {
        self->onClosedByPeer(c, cause);
      }
      return;
    }
    self->onWire(c, n);
  });
}

void Engine::onWire(const std::shared_ptr<Conn>& c, std::size_t n) {
  const std::string_view wire(c->in.get(), n);
  if (!c->tls) {
    c->plain.append(wire);
  } else {
    if (c->sniff.size() < 5) {
      // RFC 8446 5.1: a record starts with its type, never with "HTTP/".
      c->sniff.append(wire.substr(0, 5 - c->sniff.size()));
      if (c->sniff.size() == 5 && c->sniff == "HTTP/") {
        openFailed(c, "http: server gave HTTP response to HTTPS client");
        return;
      }
    }
    c->tls->feed(wire);
    if (c->state == Conn::State::opening) {
      if (c->sniff.size() < 5 && std::string_view("HTTP/").substr(0, c->sniff.size()) == c->sniff) {
        armRead(c);  // too few bytes to tell yet
        return;
      }
      handshake(c);
      return;
    }
    const TlsState s = c->tls->read(c->plain);
    std::string wireOut;
    c->tls->takeCiphertext(wireOut);  // alerts, key updates
    if (!wireOut.empty()) {
      c->out.append(wireOut);
      c->queuedTotal += wireOut.size();
      if (!sendQueued(c)) return;
    }
    if (s == TlsState::failed) {
      fail(c, c->tls->error());
      return;
    }
    if (s == TlsState::closed) {
      // A server that retires a connection sends its last replies and its
      // close_notify together: the replies are read before the close.
      if (!c->plain.empty() && c->proto == Proto::h1) h1Received(c);
      if (!c->plain.empty() && c->proto == Proto::h2) {
        c->h2->stopNewStreams();  // nothing new goes onto it
        h2Received(c, false);
      }
      if (c->state == Conn::State::ready) onClosedByPeer(c, "connection closed by the server");
      return;
    }
  }
  if (c->proto == Proto::h2) {
    h2Received(c);
  } else {
    h1Received(c);
    if (c->state == Conn::State::ready) armRead(c);
  }
}

// The server ended the connection (or it broke while reading).
void Engine::onClosedByPeer(const std::shared_ptr<Conn>& c, const std::string& cause) {
  if (c->proto == Proto::h1) {
    if (c->active) {
      h1Lost(c, cause);
    } else {
      drop(*c);  // closed while idle: dropped without a line
    }
    return;
  }
  fail(c, cause);
}

// Wire bytes to the end of the queue; false: the connection failed (and
// was handled).
bool Engine::queue(const std::shared_ptr<Conn>& c, std::string_view plain) {
  const std::size_t before = c->out.size();
  if (c->tls) {
    if (base::Error e = c->tls->write(plain)) {
      fail(c, e.text);
      return false;
    }
    c->tls->takeCiphertext(c->out);
  } else {
    c->out.append(plain);
  }
  c->queuedTotal += c->out.size() - before;
  return sendQueued(c);
}

// Sends what the queue holds, in order, as far as the socket takes it; the
// rest goes when the socket is writable. false: the connection failed.
bool Engine::sendQueued(const std::shared_ptr<Conn>& c) {
  while (!c->writeBlocked && c->outAt < c->out.size()) {
    asio::error_code ec;
    const std::size_t n = sendSome(c->sock, std::string_view(c->out).substr(c->outAt), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      c->writeBlocked = true;
      c->sock.async_wait(tcp::socket::wait_write, [c](const asio::error_code& ec2) {
        c->writeBlocked = false;
        if (c->state == Conn::State::closed) return;
        Engine* self = c->owner;
        if (ec2) {
          if (c->state == Conn::State::opening) {
            self->openFailed(c, "TLS handshake: " + platform::errorText(ec2));
          } else {
            self->fail(c, "write: " + platform::errorText(ec2));
          }
          return;
        }
        if (!self->sendQueued(c)) return;
        if (c->state == Conn::State::ready && c->proto == Proto::h2) self->h2Flush(c);
      });
      break;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      const std::string cause = (c->state == Conn::State::opening ? "TLS handshake: " : "write: ") + platform::errorText(ec);
      if (c->state == Conn::State::opening) {
        openFailed(c, cause);
      } else if (c->proto == Proto::h1 && c->active) {
        h1Lost(c, cause);
      } else {
        fail(c, cause);
      }
      return false;
    }
    c->outAt += n;
    c->sentTotal += n;
  }
  if (c->outAt == c->out.size()) {
    c->out.clear();
    c->outAt = 0;
  } else if (c->outAt >= kWriteBatch) {
    c->out.erase(0, c->outAt);
    c->outAt = 0;
  }
  return true;
}

// A connection that broke: the hops on it fail, and those that had no reply
// yet may be sent again (the server cannot have answered them).
void Engine::fail(const std::shared_ptr<Conn>& c, const std::string& cause) {
  if (c->state == Conn::State::closed) return;
  if (c->proto == Proto::h1 && c->active) {
    h1Lost(c, cause);
    return;
  }
  Origin& o = *c->origin;
  std::vector<H2Stream*> streams;
  if (c->h2) streams = c->h2->takeStreams();
  for (H2Stream* st : streams) static_cast<Stream*>(st)->conn = nullptr;
  drop(*c);
  for (H2Stream* h : streams) {
    auto* st = static_cast<Stream*>(h);
    st->retryable = !st->anyResponse;
    st->cause = cause;
    finish(*st, HopEnd::failed);
  }
  pump(o);
}

void Engine::close(Conn& c) {
  if (c.state == Conn::State::closed) return;
  c.state = Conn::State::closed;
  asio::error_code ignored;
  c.timer.cancel();
  c.resolver.cancel();
  c.sock.close(ignored);
}

// Out of the pool and closed. Its hops must have been moved off it.
void Engine::drop(Conn& c) {
  std::shared_ptr<Conn> keep = c.shared_from_this();
  if (c.state == Conn::State::ready && c.h2 && !c.h2->receiving() && !c.writeBlocked && c.outAt == c.out.size()) {
    // A polite GOAWAY when it can go out at once; nothing waits for it.
    const std::string frames = c.h2->goodbye();
    if (!frames.empty()) {
      std::string wire;
      if (!c.tls) {
        wire = frames;
      } else if (!c.tls->write(frames)) {
        c.tls->takeCiphertext(wire);
      }
      asio::error_code ignored;
      (void)sendSome(c.sock, wire, ignored);
    }
  }
  if (c.active) {
    c.active->conn = nullptr;
    c.active = nullptr;
  }
  ledger_.remove(c.id);
  conns_.erase(c.id);
  close(c);
  auto& conns = c.origin->conns;
  conns.erase(std::remove(conns.begin(), conns.end(), keep), conns.end());
  schedulePump(*c.origin);
  // A connection closed while nothing is in flight (idle time over, the
  // server went away): its memory goes back too.
  if (inFlight_ == 0 && !trimArmed_) armTrim(kIdleTrimAfter);
}

// ---- HTTP/2 -----------------------------------------------------------

void Engine::h2Submit(Conn& c, Stream& st) {
  const bool wasIdle = c.h2->streams().empty();
  switch (c.h2->submit(st, c.origin->authority)) {
    case H2Session::Submit::noIds:
      // The connection's stream numbers are used up: the next one takes it.
      st.queued = true;
      c.origin->waiting.push_front(&st);
      return;
    case H2Session::Submit::failed:
      finish(st, HopEnd::failed);
      return;
    case H2Session::Submit::sent:
      break;
  }
  if (wasIdle) notIdle(c);
  st.conn = &c;
  scheduleFlush(c);
}

// The session is over (nghttp2 wants neither to read nor to write: a
// connection error it answered with GOAWAY, or a GOAWAY both ways) or has
// failed: the connection leaves the pool now, not when its streams end.
bool Engine::h2Over(const std::shared_ptr<Conn>& c) {
  const H2Session::End end = c->h2->end();
  if (end == H2Session::End::open) return false;
  const bool failed = end == H2Session::End::failed;
  if (failed) noteFailure(*c->origin);
  fail(c, failed ? "http2: the session ended with an error" : "http2: the server is going away");
  return true;
}

void Engine::h2Received(const std::shared_ptr<Conn>& c, bool readMore) {
  if (!c->plain.empty()) {
    const base::Error e = c->h2->receive(c->plain);
    c->plain.clear();
    if (c->state != Conn::State::ready) return;
    if (e) {
      noteFailure(*c->origin);
      fail(c, e.text);
      return;
    }
  }
  h2Flush(c);
  if (c->state != Conn::State::ready) return;
  if (h2Over(c)) return;
  pump(*c->origin);
  if (c->state != Conn::State::ready) return;
  if (c->h2->goingAway() && c->h2->streams().empty()) {
    drop(*c);  // the server is going away and nothing is left on it
    return;
  }
  Origin& o = *c->origin;
  if (c->h2->outlivedRetirement()) {
    // It carried its whole budget and the server did not retire it: the
    // number learned no longer holds (another server behind the name, a
    // changed setting). Connections take what SETTINGS allow again.
    o.retirement.after = 0;
    pump(o);
    if (c->state != Conn::State::ready) return;
  }
  if (readMore) armRead(c);
}

void Engine::scheduleFlush(Conn& c) {
  if (c.flushPosted || c.writeBlocked) return;
  c.flushPosted = true;
  asio::post(io_, [c = c.shared_from_this()] {
    c->flushPosted = false;
    if (c->state == Conn::State::ready) c->owner->h2Flush(c);
  });
}

// Everything nghttp2 has ready goes out, gathered into as few TLS records
// and sends as the batch size allows. While the write queue holds bytes
// nothing more is taken from nghttp2, which keeps the frames in order.
void Engine::h2Flush(const std::shared_ptr<Conn>& c) {
  while (c->state == Conn::State::ready && !c->writeBlocked && c->outAt == c->out.size()) {
    c->batch.clear();
    if (base::Error e = c->h2->send(c->batch, kWriteBatch)) {
      fail(c, e.text);
      return;
    }
    if (c->batch.empty()) break;
    if (!queue(c, c->batch)) return;
  }
  if (c->state == Conn::State::ready && c->h2->failed() && !c->h2->receiving()) (void)h2Over(c);
}

// ---- HTTP/1.1 ---------------------------------------------------------

const std::string& Engine::h1Fields(const HopRequest& req) {
  if (req.headers == h1Key_) return h1Fields_;
  h1Fields_.clear();
  bool userAgent = false;
  for (const auto& [name, value] : req.headers->fields) {
    const std::string l = lowerCase(name);
    if (ownField(l)) continue;
    userAgent = userAgent || l == "user-agent";
    h1Fields_.append(name).append(": ").append(value).append("\r\n");
  }
  if (!userAgent) h1Fields_.append("User-Agent: ").append(kUserAgent).append("\r\n");
  h1Key_ = req.headers;
  return h1Fields_;
}

// RFC 9112 3 and 6: the request line, the fields and the body in one write,
// the body's length as Content-Length.
void Engine::h1Start(const std::shared_ptr<Conn>& c, Stream& st) {
  const HopRequest& req = *st.req;
  ledger_.remove(c->id);
  c->active = &st;
  st.conn = c.get();
  c->parser = H1ResponseParser();
  c->bridge = H1Bridge();
  c->bridge.st = &st;
  const std::string& target = *req.target;
  const std::size_t pathAt = target.find('/', target.find("://") + 3);
  const std::string_view path =
      pathAt == std::string::npos ? std::string_view("/") : std::string_view(target).substr(pathAt);
  std::string& r = request_;
  r.clear();
  r.append(req.post ? "POST " : "GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(c->origin->authority);
  r.append("\r\n").append(h1Fields(req));
  if (req.post) r.append("Content-Length: ").append(std::to_string(req.body->size())).append("\r\n");
  if (req.basicAuth) r.append("Authorization: ").append(basicCredentials(*req.url)).append("\r\n");
  r.append("\r\n");
  if (req.post) r.append(*req.body);
  c->requestAt = c->queuedTotal;
  c->reused = c->used;
  c->used = true;
  (void)queue(c, r);
}

void Engine::h1Received(const std::shared_ptr<Conn>& c) {
  if (c->plain.empty()) return;
  Stream* st = c->active;
  if (!st) {
    h1Unsolicited(c);
    return;
  }
  st->anyResponse = true;
  std::string_view data = c->plain;
  const H1Step step = c->parser.feed(data, c->bridge);
  if (c->parser.headSeen()) c->origin->failures = 0;
  switch (step) {
    case H1Step::more:
      c->plain.clear();
      return;
    case H1Step::done: {
      const bool keep = c->parser.keepAlive() && data.empty();
      c->plain.erase(0, c->plain.size() - data.size());
      finish(*st, HopEnd::done);
      if (!c->plain.empty()) {
        h1Unsolicited(c);  // bytes after the reply, never asked for
      } else if (keep) {
        becameIdle(*c);
      } else {
        drop(*c);
      }
      return;
    }
    case H1Step::stopped:
      c->plain.clear();
      finish(*st, c->bridge.declined ? HopEnd::done : HopEnd::stopped);
      drop(*c);  // the rest of the reply is not read
      return;
    case H1Step::failed:
      c->plain.clear();
      st->cause = c->parser.error();
      finish(*st, HopEnd::failed);
      drop(*c);
      return;
  }
}

// The connection ended under a request. A reply read to the close ends
// well; else the request may go again only when it was never written, not
// even in part, on a connection that had carried one before.
void Engine::h1Lost(const std::shared_ptr<Conn>& c, const std::string& cause) {
  Stream* st = c->active;
  if (c->parser.headSeen() || st->anyResponse) {
    const H1Step step = c->parser.eof(c->bridge);
    if (step == H1Step::done) {
      finish(*st, HopEnd::done);
    } else {
      st->cause = c->parser.error() == "unexpected EOF" && cause != "connection closed by the server"
                      ? cause
                      : c->parser.error();
      finish(*st, HopEnd::failed);
    }
    drop(*c);
    return;
  }
  const bool written = c->sentTotal > c->requestAt;
  st->retryable = c->reused && !written;
  st->lostAfterWrite = c->reused && written;
  st->cause = cause == "connection closed by the server" ? "server closed the connection before the reply (EOF)"
                                                         : cause;
  finish(*st, HopEnd::failed);
  drop(*c);
}

// RFC 9112 9.3: a server sends nothing on a connection with no request on
// it. The connection is closed; the bytes are logged unless they say the
// server timed the connection out (408).
void Engine::h1Unsolicited(const std::shared_ptr<Conn>& c) {
  const std::string_view got = std::string_view(c->plain).substr(0, kUnsolicitedShown);
  if (!isTimeoutStatusLine(got)) logging::log(unsolicitedLine(got));
  c->plain.clear();
  drop(*c);
}

// ---- the pool ---------------------------------------------------------

void Engine::becameIdle(Conn& c) {
  Origin& o = *c.origin;
  if (c.proto == Proto::h1 && !o.waiting.empty()) {
    // A hop waits for this destination: it takes the connection now.
    Stream* st = o.waiting.front();
    o.waiting.pop_front();
    st->queued = false;
    h1Start(c.shared_from_this(), *st);
    return;
  }
  const auto now = Clock::now();
  closeIds(ledger_.add(c.id, c.origin->key, c.proto == Proto::h1, now));
  if (ledger_.contains(c.id)) armIdleTimer(now + opts_.idleTimeout);
}

void Engine::notIdle(Conn& c) { ledger_.remove(c.id); }

void Engine::closeIds(const std::vector<IdleLedger::Id>& ids) {
  for (const IdleLedger::Id id : ids) {
    auto it = conns_.find(id);
    if (it != conns_.end()) drop(*it->second);
  }
}

// One timer for the whole pool, armed for the oldest idle connection: it
// is not moved per exchange (that would cost a system call each), only
// re-armed when it fires.
void Engine::armIdleTimer(Clock::time_point at) {
  if (idleArmed_ && idleAt_ <= at) return;
  idleArmed_ = true;
  idleAt_ = at;
  idleTimer_.expires_at(at);
  idleTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    idleArmed_ = false;
    closeIds(ledger_.expire(Clock::now()));
    if (auto next = ledger_.nextExpiry()) armIdleTimer(*next);
  });
}

// After a burst the heap is handed back once nothing has been in flight for
// a while: a burst of 1,000 queries must not stay resident for the rest of
// the run.
void Engine::hopEnded() {
  lastHopEnd_ = Clock::now();
  if (--inFlight_ > 0 || trimArmed_) return;
  armTrim(kIdleTrimAfter);
}

void Engine::armTrim(Clock::duration after) {
  trimArmed_ = true;
  trimTimer_.expires_after(after);
  trimTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || alive.expired()) return;  // the engine is going away
    trimArmed_ = false;
    if (inFlight_ > 0) return;  // busy: the next quiet moment trims
    const auto quiet = Clock::now() - lastHopEnd_;
    if (quiet < kIdleTrimAfter) {
      armTrim(kIdleTrimAfter - quiet);
      return;
    }
    for (auto& o : origins_) {
      for (auto& c : o->conns) {
        c->batch.clear();
        c->batch.shrink_to_fit();
        if (c->out.empty()) c->out.shrink_to_fit();
        c->plain.shrink_to_fit();
      }
    }
    request_.clear();
    request_.shrink_to_fit();
    releaseFreeHeap();
  });
}

std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Options& opts) {
  return std::make_unique<Engine>(io, opts);
}

}  // namespace httpc
