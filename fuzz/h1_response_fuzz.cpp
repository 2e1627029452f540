// The HTTP/1.1 response framing as the engine drives it: the server's bytes
// arrive in pieces of any size, then maybe the close.
//
// Input: one byte that picks the piece size (1-16, or all at once), one
// that says whether the server closes at the end, then the wire bytes.
// Properties: no more body than bytes fed; the same outcome (step, status,
// body, bytes left after the message, error) whatever the piece size; a
// message that ended leaves a suffix of the input.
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

Outcome run(std::string_view wire, std::size_t piece, bool eof) {
  httpc::H1ResponseParser p;
  Collect sink;
  Outcome out;
  while (!wire.empty()) {
    const std::size_t n = piece == 0 ? wire.size() : std::min(piece, wire.size());
    std::string_view chunk = wire.substr(0, n);
    wire.remove_prefix(n);
    out.step = p.feed(chunk, sink);
    if (out.step != httpc::H1Step::more) {
      out.rest = std::string(chunk) + std::string(wire);
      break;
    }
  }
  if (out.step == httpc::H1Step::more && eof) out.step = p.eof(sink);
  out.heads = sink.heads;
  out.status = sink.status;
  out.body = std::move(sink.body);
  out.error = p.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::size_t piece = in.byte() % 17;
  const bool eof = (in.byte() & 1) != 0;
  const std::string wire(in.rest());
  const Outcome whole = run(wire, 0, eof);
  const Outcome split = run(wire, piece, eof);
  fuzz::check(whole.body.size() <= wire.size(), "more body than bytes");
  fuzz::check(whole.heads <= 1, "more than one final head");
  fuzz::check(whole.step == split.step, "outcome depends on the piece size");
  fuzz::check(whole.status == split.status && whole.body == split.body, "reply depends on the piece size");
  fuzz::check(whole.error == split.error, "error depends on the piece size");
  if (whole.step == httpc::H1Step::done) {
    fuzz::check(whole.rest == split.rest, "end depends on the piece size");
    fuzz::check(wire.size() >= whole.rest.size() &&
                    std::string_view(wire).substr(wire.size() - whole.rest.size()) == whole.rest,
                "rest is not a suffix of the input");
  }
  return 0;
}
