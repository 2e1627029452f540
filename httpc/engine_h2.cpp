// The HTTP/2 session of a connection (h2.hpp) glued to the connection
// layer: hops submitted as streams, the server's bytes handed in, the frames
// the session has ready drained into the write queue.
//
// When frames go: a request made while no write of the connection is
// pending leaves at once, in the loop turn it was made in; frames made
// while one is pending (written this turn, or waiting for the socket) go
// out together after it, when the loop comes round or the socket takes
// more. A query alone is never held back for others (a closed loop of a
// few queries would otherwise run in lockstep, every process asleep once
// per batch), and a burst still shares TLS records and sends.
#include "httpc/engine.hpp"

#include <asio/post.hpp>

namespace httpc {
namespace engine {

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

// Frames were made (requests submitted, a stream cancelled): they go now
// unless a write is pending, which takes them along when it is done.
void Engine::h2Write(const std::shared_ptr<Conn>& c) {
  if (c->gathering || c->writeBlocked || c->state != Conn::State::ready || c->h2->receiving()) return;
  h2Flush(c);
}

void Engine::gatherUntilRound(Conn& c) {
  if (c.gathering) return;
  c.gathering = true;
  asio::post(io_, [c = c.shared_from_this()] {
    c->gathering = false;
    if (c->state == Conn::State::ready) c->owner->h2Flush(c);
  });
}

// Everything the session has ready goes out, gathered into as few TLS
// records and sends as the batch size allows. While the write queue holds
// bytes nothing more is taken from the session, which keeps the frames in
// order.
void Engine::h2Flush(const std::shared_ptr<Conn>& c) {
  bool wrote = false;
  while (c->state == Conn::State::ready && !c->writeBlocked && c->outAt == c->out.size()) {
    c->batch.clear();
    const bool wasFull = c->h2->room() == 0 && c->h2->holding();
    if (base::Error e = c->h2->send(c->batch, kWriteBatch)) {
      fail(c, e.text);
      return;
    }
    if (c->batch.empty()) break;
    // The frames held had kept new streams off it: waiting hops may come.
    if (wasFull && c->h2->room() > 0) schedulePump(*c->origin);
    if (!queue(c, c->batch)) return;
    wrote = true;
  }
  if (wrote && c->state == Conn::State::ready) gatherUntilRound(*c);
  if (c->state == Conn::State::ready && c->h2->failed() && !c->h2->receiving()) (void)h2Over(c);
}

}  // namespace engine
}  // namespace httpc
