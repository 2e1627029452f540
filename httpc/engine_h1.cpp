// The HTTP/1.1 exchange on a connection: one request at a time, written
// whole, the reply framed by h1.hpp; the end of a reply decides whether the
// connection goes back to the pool.
#include "httpc/engine.hpp"

#include "logging/logger.hpp"

namespace httpc {
namespace engine {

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

void Engine::h1Received(const std::shared_ptr<Conn>& c, bool open) {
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
      c->plain.erase(0, c->plain.size() - data.size());
      finish(*st, HopEnd::done);
      // One reply was asked for: anything behind it, in this read or not
      // yet read, came unasked and must not become the next request's reply.
      if (!c->plain.empty()) {
        h1Unsolicited(c);
        return;
      }
      if (!c->parser.keepAlive() || !open) {
        drop(*c);
        return;
      }
      switch (h1Rest(*c)) {
        case H1Rest::none:
          becameIdle(*c);
          return;
        case H1Rest::unasked:
          h1Unsolicited(c);
          return;
        case H1Rest::unusable:
          drop(*c);
          return;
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

// A reply ended exactly where a read ended, or with a TLS record begun
// behind it: the server's next bytes wait in the socket or in the TLS
// session, where no read looked. This runs in the read handler, so no
// receive is pending and the socket's count is the system's own; on the
// fast path that count is the one system call spent. Bytes found are read
// in (one read, kSocketChunk at most) for the log line.
Engine::H1Rest Engine::h1Rest(Conn& c) {
  asio::error_code ec;
  const std::size_t queued = c.sock.available(ec);
  if (ec) return H1Rest::unusable;
  if (queued == 0 && !(c.tls && c.tls->holdsInput())) return H1Rest::none;
  if (queued > 0) {
    const std::size_t n = c.sock.read_some(asio::buffer(c.in.get(), kSocketChunk), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return H1Rest::unusable;
    const std::string_view wire(c.in.get(), ec ? 0 : n);
    if (!c.tls) {
      c.plain.append(wire);
    } else {
      c.tls->feed(wire);
      const TlsState s = c.tls->read(c.plain);
      // A close_notify behind the reply is the server closing, not data.
      if (s == TlsState::closed && c.plain.empty()) return H1Rest::unusable;
      if (s == TlsState::failed) return H1Rest::unasked;
    }
  }
  if (!c.plain.empty() || (c.tls && c.tls->holdsInput())) return H1Rest::unasked;
  // A post-handshake message (a session ticket, a key update) and nothing
  // else: not data, but the connection is not worth the care.
  return H1Rest::unusable;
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
  h1LogUnsolicited(*c);
  c->plain.clear();
  drop(*c);
}

void Engine::h1LogUnsolicited(const Conn& c) {
  const std::string_view got = std::string_view(c.plain).substr(0, kUnsolicitedShown);
  if (!isTimeoutStatusLine(got)) logging::log(unsolicitedLine(got));
}

}  // namespace engine
}  // namespace httpc
