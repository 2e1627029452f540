// The HTTP/1.1 response framing as the engine drives it: a reply, then
// whatever the server sends behind it (a second reply, junk, a 408), in
// pieces of any size, then maybe the close.
//
// Input: one byte that picks the pieces (a size of 1-31 or all at once; cut
// where the reply part ends or not; fixed or varying sizes), one that says
// whether the server closes at the end, two (big-endian) that give the
// length of the reply part, then the wire bytes: the reply part and what
// follows it.
// Properties: no more body than bytes fed; the same outcome (step, status,
// body, bytes left after the message, error) whatever the pieces; a message
// that ended leaves a suffix of the input; and bytes behind the reply part
// never change it: when the reply part alone makes a whole message, the
// whole input gives the same message and leaves exactly the reply part's
// rest followed by every byte behind it, none of them taken into the reply.
#include <string>

#include "fuzz/fuzz_util.hpp"
#include "httpc/h1.hpp"

namespace {

struct Collect final : httpc::H1Sink {
  int heads = 0;
  int status = 0;
  std::string body;
  bool onHead(const httpc::H1Head& h) override {
    ++heads;
    status = h.status;
    fuzz::check(h.status >= 100 && h.status <= 999, "status out of range");
    fuzz::check(h.contentLength >= -1, "negative Content-Length handed on");
    return true;
  }
  bool onBody(std::string_view b) override {
    body.append(b);
    return true;
  }
};

struct Outcome {
  httpc::H1Step step = httpc::H1Step::more;
  int heads = 0, status = 0;
  std::string body, rest, error;
};

// How the wire is cut into the pieces the connection layer would feed.
struct Pieces {
  std::size_t size = 0;     // 0: all at once
  std::size_t cutAt = 0;    // a piece ends here too (0: nowhere)
  bool varying = false;     // sizes 1..size, changing from piece to piece
  std::uint32_t seed = 0;

  std::size_t next(std::size_t at, std::size_t left) {
    std::size_t n = left;
    if (size != 0) {
      if (varying) {
        seed = seed * 1103515245u + 12345u;
        n = 1 + (seed >> 16) % size;
      } else {
        n = size;
      }
    }
    n = std::min(n, left);
    if (cutAt > at && cutAt < at + n) n = cutAt - at;
    return n;
  }
};

Outcome run(std::string_view wire, Pieces pieces, bool eof) {
  httpc::H1ResponseParser p;
  Collect sink;
  Outcome out;
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::size_t n = pieces.next(at, wire.size() - at);
    std::string_view chunk = wire.substr(at, n);
    at += n;
    out.step = p.feed(chunk, sink);
    if (out.step != httpc::H1Step::more) {
      // What the engine keeps after the message: the rest of this piece and
      // every piece after it.
      out.rest = std::string(chunk) + std::string(wire.substr(at));
      break;
    }
    fuzz::check(chunk.empty(), "bytes left unused while the message goes on");
  }
  if (out.step == httpc::H1Step::more && eof) out.step = p.eof(sink);
  out.heads = sink.heads;
  out.status = sink.status;
  out.body = std::move(sink.body);
  out.error = p.error();
  return out;
}

bool sameReply(const Outcome& a, const Outcome& b) {
  return a.step == b.step && a.heads == b.heads && a.status == b.status && a.body == b.body && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t shape = in.byte();
  const bool eof = (in.byte() & 1) != 0;
  const std::size_t replyLen = in.u16();
  const std::string wire(in.rest());
  const std::string_view reply = std::string_view(wire).substr(0, std::min(replyLen, wire.size()));
  const std::string_view behind = std::string_view(wire).substr(reply.size());

  Pieces pieces;
  pieces.size = shape & 0x1F;
  pieces.cutAt = (shape & 0x20) ? reply.size() : 0;
  pieces.varying = (shape & 0x40) != 0;
  pieces.seed = shape;

  const Outcome whole = run(wire, Pieces{}, eof);
  const Outcome split = run(wire, pieces, eof);
  fuzz::check(whole.body.size() <= wire.size(), "more body than bytes");
  fuzz::check(whole.heads <= 1, "more than one final head");
  fuzz::check(whole.step == split.step, "outcome depends on the pieces");
  fuzz::check(whole.status == split.status && whole.body == split.body, "reply depends on the pieces");
  fuzz::check(whole.error == split.error, "error depends on the pieces");
  if (whole.step == httpc::H1Step::done) {
    fuzz::check(whole.rest == split.rest, "end depends on the pieces");
    fuzz::check(wire.size() >= whole.rest.size() &&
                    std::string_view(wire).substr(wire.size() - whole.rest.size()) == whole.rest,
                "rest is not a suffix of the input");
  }

  // The reply part alone, the server still connected.
  const Outcome alone = run(reply, pieces, false);
  switch (alone.step) {
    case httpc::H1Step::done:
      fuzz::check(sameReply(alone, whole) && sameReply(alone, split), "bytes behind the reply changed it");
      fuzz::check(whole.rest == alone.rest + std::string(behind), "bytes behind the reply taken into it");
      break;
    case httpc::H1Step::failed:
      fuzz::check(sameReply(alone, whole), "bytes behind a broken reply changed the failure");
      break;
    default:
      // Not ended by the reply part: what follows may end it (or is body
      // to the close), but what was handed on stays.
      fuzz::check(whole.body.compare(0, alone.body.size(), alone.body) == 0 && alone.heads <= whole.heads,
                  "bytes behind the reply changed what it had handed on");
      break;
  }
  return 0;
}
