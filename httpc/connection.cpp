// The connection layer of the engine: opening (the host's addresses from
// the resolver, raced; the TLS handshake, ALPN), the read that is always
// pending, the one ordered write queue, and the ends of a connection
// (failed, closed, dropped from the pool).
#include "httpc/engine.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "httpc/net.hpp"
#include "platform/error_text.hpp"

namespace httpc {
namespace engine {
namespace {

// What the handshake agreed on is checked here, above the seam, for every
// system: the sessions offer TLS 1.3 and 1.2 only, but a system's TLS may
// not keep to that (wine's SChannel ignores the protocols it is told to
// leave out). Empty when the version will do.
std::string versionRefusal(std::uint16_t version) {
  if (version >= 0x0303) return {};  // TLS 1.2 and later (RFC 8446 4.1.3)
  std::string name;
  switch (version) {
    case 0x0000:
      return "tls: the TLS version the server negotiated is not known; TLS 1.2 or newer is required";
    case 0x0002:
      name = "SSL 2.0";
      break;
    case 0x0300:
      name = "SSL 3.0";
      break;
    case 0x0301:
      name = "TLS 1.0";
      break;
    case 0x0302:
      name = "TLS 1.1";
      break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      name = "version 0x";
      for (int shift = 12; shift >= 0; shift -= 4) name.push_back(kHex[(version >> shift) & 0xF]);
    }
  }
  return "tls: server negotiated " + name + "; TLS 1.2 or newer is required";
}

}  // namespace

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
  auto known = resolver_->resolve(o.connectHost, [this, c](base::Result<Addresses> got) {
    if (c->state != Conn::State::opening) return;
    if (!got) {
      openFailed(c, got.err.text);
      return;
    }
    race(c, std::move(*got.value));
  });
  if (known.later) return;
  if (!known.now) {
    // Not from inside pump, which is opening it.
    asio::post(io_, [this, c, cause = std::move(known.now.err.text)] {
      if (c->state == Conn::State::opening) openFailed(c, cause);
    });
    return;
  }
  race(c, std::move(*known.now.value));
}

// RFC 8305 5: the addresses are tried in the order attemptOrder gives, a
// new attempt every kAttemptDelay while earlier ones are pending and at
// once when one fails, all within the opening's deadline; the first to
// connect is the connection and the others are closed.
void Engine::race(const std::shared_ptr<Conn>& c, Addresses addrs) {
  c->candidates = attemptOrder(addrs, c->origin->lastGood);
  c->tries.clear();
  c->tries.resize(c->candidates.size());
  c->race = Race(c->candidates.size());
  raceStep(c);
}

void Engine::raceStep(const std::shared_ptr<Conn>& c) {
  const auto now = Clock::now();
  while (auto i = c->race.next(now)) attempt(c, *i);
  if (c->race.lost()) {
    const Origin& o = *c->origin;
    std::string cause = "Failed to connect to " + o.connectHost + " port " + o.connectPort + ": " +
                        (c->lastCause.empty() ? std::string("no address") : c->lastCause);
    // Every attempt may have failed before any wait (no route, no such
    // family): not from inside whoever started the race.
    asio::post(io_, [this, c, cause = std::move(cause)] {
      if (c->state == Conn::State::opening) openFailed(c, cause);
    });
    return;
  }
  if (auto at = c->race.wakeAt()) {
    c->raceTimer.expires_at(*at);
    c->raceTimer.async_wait([c](const asio::error_code& ec) {
      if (ec || c->state != Conn::State::opening || c->tries.empty()) return;
      c->owner->raceStep(c);
    });
  }
}

void Engine::attempt(const std::shared_ptr<Conn>& c, std::size_t i) {
  const tcp::endpoint ep(c->candidates[i], c->origin->portNumber);
  auto s = std::make_unique<tcp::socket>(io_);
  asio::error_code ec;
  s->open(ep.protocol(), ec);
  if (ec) {
    c->lastCause = platform::errorText(ec);  // this family is not to be had here
    c->race.failed();
    return;
  }
  tcp::socket& sock = *s;
  c->tries[i] = std::move(s);
  sock.async_connect(ep, [c, i](const asio::error_code& e) { c->owner->attemptEnded(c, i, e); });
}

void Engine::attemptEnded(const std::shared_ptr<Conn>& c, std::size_t i, const asio::error_code& ec) {
  // A loser closed when another won, or the opening ended meanwhile.
  if (c->state != Conn::State::opening || i >= c->tries.size() || !c->tries[i]) return;
  if (ec) {
    c->tries[i].reset();
    c->lastCause = platform::errorText(ec);
    c->race.failed();
    raceStep(c);
    return;
  }
  c->sock = std::move(*c->tries[i]);
  c->origin->lastGood = c->candidates[i];
  for (auto& t : c->tries) {
    asio::error_code ignored;
    if (t) t->close(ignored);
  }
  c->tries.clear();
  c->raceTimer.cancel();
  connected(c);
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
      if (std::string why = versionRefusal(c->tls->version()); !why.empty()) {
        openFailed(c, std::move(why));
        return;
      }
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
  o.openCause.clear();
  if (proto == Proto::h1) {
    // The connection is handshaken: the first waiting hop takes it.
    o.proto = Proto::h1;
    c->state = Conn::State::ready;
    if (!c->plain.empty()) {
      // Data before any request answers nothing (RFC 9112 9.3): it is
      // logged as stray bytes are, and the opening fails.
      h1LogUnsolicited(*c);
      openFailed(c, "http: server sent data before any request");
      return;
    }
    if (!o.waiting.empty()) {
      Stream* st = o.waiting.front();
      o.waiting.pop_front();
      st->queued = false;
      h1Start(c, *st);
      if (c->state != Conn::State::ready) return;
    } else {
      becameIdle(*c);
    }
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
  o.openCause = cause;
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
      if (!c->plain.empty() && c->proto == Proto::h1) h1Received(c, false);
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
  c.raceTimer.cancel();
  for (auto& t : c.tries) {
    if (t) t->close(ignored);
  }
  c.tries.clear();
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

}  // namespace engine
}  // namespace httpc
