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
// kReopenPauseMax). After an opening failed, until one works, a hop that
// finds no connection to use fails at once with that failure while one
// opening at a time tries again behind it (a server that refuses, or a
// black hole, costs a query no wait).
//
// Opening: the host's addresses come from the resolver (resolver.hpp: the
// hosts file, then the fallback name server, never the system's resolver)
// and are raced (eyeballs.hpp); the address that connected last is tried
// first next time.
//
// A server may retire each HTTP/2 connection after a number of streams that
// it announces nowhere (nginx's keepalive_requests): its GOAWAY's
// last-stream-id tells the number, the streams above it go again at once
// on connections opened for all of them together, and later connections of
// the destination carry no more than that number in all, so that nothing
// is sent that the server would refuse.
#include "httpc/engine.hpp"

#include <algorithm>
#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "httpc/net.hpp"
#include "platform/hosts_file.hpp"

namespace httpc {
namespace engine {

Engine::Engine(asio::io_context& io, const Options& opts)
    : io_(io),
      opts_(opts),
      ledger_(IdleLedger::Limits{opts.maxIdlePerHost, opts.maxIdle, opts.idleTimeout}),
      idleTimer_(io),
      trimTimer_(io) {
  Resolver::Settings names;
  names.hostsFile = platform::hostsFilePath();
  names.server = opts_.nameServer;
  std::unique_ptr<LookupWire> wire;
  if (opts_.nameServer.empty()) {
    names.serverError = "no name server to ask";
  } else if (auto w = makeUdpLookupWire(io_, opts_.nameServer)) {
    wire = std::move(*w.value);
  } else {
    names.serverError = w.err.text;
  }
  resolver_ = std::make_unique<Resolver>(std::move(wire), std::move(names));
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
  const unsigned long port = std::strtoul(o->connectPort.c_str(), nullptr, 10);
  o->portNumber = port <= 65535 ? static_cast<unsigned short>(port) : 0;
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
      if (c->state == Conn::State::opening && !c->probe) ++coming;
      serving = serving || (c->state == Conn::State::ready && c->active);
    }
  } else {
    for (std::size_t i = 0; i < o.conns.size() && !o.waiting.empty(); ++i) {
      Conn& c = *o.conns[i];
      if (c.state == Conn::State::closed || c.proto == Proto::h1) continue;
      if (c.state == Conn::State::opening && c.probe) continue;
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
  if (!o.openCause.empty() && !serving && o.waiting.size() > coming) {
    // The last opening failed and none has worked since: a hop that no
    // connection can take and no opening of before the failure will take
    // meets that failure now, not after the pause and not after another
    // opening (a refused connect takes seconds on Windows, a black hole
    // the whole deadline). One opening at a time, a probe, once the pause
    // is over, tries the server again behind them; when it works, the
    // hops after it use it.
    const bool probing = std::any_of(o.conns.begin(), o.conns.end(), [](const auto& c) {
      return c->probe && c->state == Conn::State::opening;
    });
    if (!probing && Clock::now() >= o.noOpenUntil) {
      open(o);
      o.conns.back()->probe = true;
    }
    while (o.waiting.size() > coming) {
      Stream* st = o.waiting.back();
      st->cause = o.openCause;
      finish(*st, HopEnd::failed);
    }
    return;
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

}  // namespace engine

std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Options& opts) {
  return std::make_unique<engine::Engine>(io, opts);
}

}  // namespace httpc
