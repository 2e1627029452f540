// The client side of HTTP/2 connections as the engine drives it: the
// session of httpc/h2.hpp (the engine's nghttp2 callbacks and stream
// bookkeeping) with each reply going into the exchange's own sink
// (httpc/reply.hpp: kMaxBodyKept, gzip within kMaxBodyInflated), while the
// fuzz input plays the server. After every piece of server bytes the driver
// does what the engine's connection does after a read (Engine::h2Received):
// send what the session has ready, end the connection when the session is
// over, put waiting exchanges on it while it has room, close it when the
// server went away and nothing is left on it. A hop that failed before the
// server could process it goes again as a new one (as the exchange repeats
// it), on the next connection if this one is gone; the destination's
// retirement learning carries over from one connection to the next.
//
// Input: byte 0: bits 0-1 exchanges - 1, bit 2: an empty server SETTINGS
// is fed first on every connection (so that the fuzzer reaches HEADERS and
// DATA at once), bit 3: the exchange asks for gzip, bits 4-5: the size of
// the POST body (33, 300, 16,385 or 65,535 bytes), bit 6: Basic
// credentials. Byte 1: the retirement limit the destination has learned
// already (0-7). Then steps: a big-endian u16 whose bit 15 gives up the
// oldest exchange in flight first (its deadline), bit 14 repeats the piece
// (next byte + 1) * 64 times (a header block of a megabyte fits in a small
// input), bits 0-13 the piece's length; then the piece. Each piece is one
// read (at most kMaxSteps reads, kMaxFed bytes). The server closes the
// connection at the end of the input.
//
// Properties: no crash or sanitizer report (an exchange is freed at the end
// of the step that ended it, as the hop's frame is); every exchange handed
// to a session ends exactly once, off the session; a hop ends "done" only
// after a final header block; no more than kMaxBodyKept bytes of body are
// kept; nothing is left on a session when its connection closes; a newly
// learned retirement limit is the number the last GOAWAY showed.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "httpc/h2.hpp"
#include "httpc/reply.hpp"
#include "httpc/url.hpp"

namespace {

using httpc::H2Session;
using httpc::HopEnd;

constexpr std::string_view kAuthority = "cloud.example";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kEmptySettings("\0\0\0\x04\0\0\0\0\0", 9);
constexpr std::size_t kMaxExchanges = 12;    // first ones and repeats
constexpr int kMaxConnections = 4;
// Server bytes and reads per input: enough for a header block of a
// megabyte in 1,024 pieces, little enough to keep the runs fast.
constexpr std::size_t kMaxFed = (1u << 20) + (64u << 10);
constexpr int kMaxSteps = 1100;
constexpr std::size_t kWriteBatch = 64 * 1024;

struct Exchange : httpc::H2Stream {
  httpc::ReplySink reply;
  std::string body;
  bool submitted = false;
  int ends = 0;
  HopEnd end = HopEnd::done;
};

class Driver final : public httpc::H2Owner {
 public:
  Driver(httpc::H2Context& ctx, const httpc::HopRequest& req, bool gzip, bool settingsFirst)
      : ctx_(ctx), req_(req), gzip_(gzip), settingsFirst_(settingsFirst) {}

  httpc::H2Retirement retirement;

  void add() {
    if (made_ >= kMaxExchanges) return;
    ++made_;
    auto x = std::make_unique<Exchange>();
    x->req = &req_;
    x->sink = &x->reply;
    x->reply.gzipAdded = gzip_;
    x->reply.out = &x->body;
    waiting_.push_back(x.get());
    all_.push_back(std::move(x));
  }

  // One read's worth of server bytes.
  void step(std::string_view wire) {
    if (!session_ && !open()) return;
    if (settingsPending_) {
      settingsPending_ = false;
      if (!turn(kEmptySettings) || !session_) return;
    }
    turn(wire);
  }

  // The deadline of the oldest exchange in flight: it is given up.
  void giveUp() {
    if (!session_ || session_->streams().empty()) return;
    H2Session& s = *session_;
    Exchange* oldest = nullptr;
    for (httpc::H2Stream* st : s.streams()) {
      if (!oldest || st->id < oldest->id) oldest = static_cast<Exchange*>(st);
    }
    s.cancel(*oldest);
    fuzz::check(oldest->on == nullptr, "a cancelled exchange stays on the session");
    ended(*oldest, HopEnd::timeout);
    flush();
    reap();
  }

  // The server closed the connection; the exchanges still waiting reach
  // their deadline.
  void finish() {
    if (session_) failAll("connection closed by the server");
    for (Exchange* x : waiting_) {
      fuzz::check(!x->submitted, "a waiting exchange was submitted");
      ++x->ends;
      x->end = HopEnd::timeout;
    }
    waiting_.clear();
    reap();
    for (const auto& x : all_) fuzz::check(x->ends == 1, "an exchange did not end exactly once");
  }

  // H2Owner.
  void ended(httpc::H2Stream& st, HopEnd end) override {
    auto& x = static_cast<Exchange&>(st);
    fuzz::check(x.submitted, "an exchange that was never sent ended");
    fuzz::check(++x.ends == 1, "an exchange ended twice");
    fuzz::check(x.on == nullptr, "an ended exchange stays on the session");
    if (session_) {
      for (httpc::H2Stream* s : session_->streams()) fuzz::check(s != &st, "an ended exchange is still listed");
    }
    if (end == HopEnd::done) fuzz::check(x.headersDone && x.status >= 200, "done without a final header block");
    fuzz::check(x.body.size() <= httpc::kMaxBodyKept, "more body kept than kMaxBodyKept");
    x.end = end;
    // The exchange repeats a hop the server cannot have processed.
    if (end == HopEnd::failed && x.retryable) add();
  }
  void answered() override { ++answers_; }

 private:
  bool open() {
    if (connections_ >= kMaxConnections || waiting_.empty()) return false;
    ++connections_;
    session_ = std::make_unique<H2Session>(ctx_, *this, retirement);
    fuzz::check(!session_->start(), "the session did not start");
    settingsPending_ = settingsFirst_;
    prefaceSeen_ = false;
    // Our preface and SETTINGS go out at once (Engine::ready).
    return turn({});
  }

  // Engine::h2Received; false: the connection is gone.
  bool turn(std::string_view wire) {
    H2Session& s = *session_;
    const std::uint32_t learnedBefore = retirement.after;
    if (base::Error e = s.receive(wire)) {
      failAll(e.text);
      return false;
    }
    if (!flush()) return false;
    if (s.end() != H2Session::End::open) {
      failAll("http2: the session is over");
      return false;
    }
    pump();
    if (!flush()) return false;  // the requests just submitted (Engine::h2Write)
    if (s.goingAway() && s.streams().empty()) {
      close();
      return false;
    }
    if (s.outlivedRetirement()) {
      retirement.after = 0;
      pump();
      if (!flush()) return false;
    }
    if (retirement.after != learnedBefore && retirement.after != 0) {
      fuzz::check(retirement.after == retirement.seen, "a retirement limit learned from one GOAWAY");
    }
    reap();
    return true;
  }

  // Engine::h2Flush, with a socket that takes everything.
  bool flush() {
    H2Session& s = *session_;
    for (;;) {
      std::string out;
      if (base::Error e = s.send(out, kWriteBatch)) {
        failAll(e.text);
        return false;
      }
      if (out.empty()) break;
      if (!prefaceSeen_) {
        fuzz::check(out.substr(0, kPreface.size()) == kPreface, "the client preface does not come first");
        prefaceSeen_ = true;
      }
    }
    if (s.failed() && !s.receiving()) {
      failAll("http2: the session ended with an error");
      return false;
    }
    return true;
  }

  // Engine::pump for one connection.
  void pump() {
    H2Session& s = *session_;
    if (s.settingsSeen() && s.limit() == 0) return;  // RFC 9113 6.5.2: wait
    for (std::uint32_t n = s.room(); n > 0 && !waiting_.empty(); --n) {
      Exchange* x = waiting_.front();
      waiting_.pop_front();
      x->submitted = true;
      switch (s.submit(*x, kAuthority)) {
        case H2Session::Submit::sent:
          fuzz::check(x->on == &s && x->id > 0 && x->id % 2 == 1, "a sent exchange has no client stream");
          break;
        case H2Session::Submit::noIds:
          x->submitted = false;
          waiting_.push_front(x);
          return;
        case H2Session::Submit::failed:
          ended(*x, HopEnd::failed);
          break;
      }
    }
  }

  // Engine::fail: the connection broke under its exchanges.
  void failAll(const std::string& cause) {
    std::vector<httpc::H2Stream*> left = session_->takeStreams();
    fuzz::check(session_->streams().empty(), "streams left on a closed session");
    close();
    for (httpc::H2Stream* st : left) {
      fuzz::check(st->on == nullptr, "a taken exchange stays on the session");
      st->retryable = !st->anyResponse;
      st->cause = cause;
      ended(*st, HopEnd::failed);
    }
    reap();
  }

  // Engine::drop.
  void close() {
    fuzz::check(session_->streams().empty(), "a connection closed under its exchanges");
    (void)session_->goodbye();
    session_.reset();
  }

  // The frames of the hops that ended go away once the step is over.
  void reap() {
    for (auto& x : all_) {
      if (x && x->ends > 0) {
        fuzz::check(x->on == nullptr, "an exchange freed while on a session");
        if (x->end == HopEnd::done && x->reply.gunzip && x->reply.stop == httpc::ReplySink::Stop::none) {
          (void)x->reply.gz->finish();
        }
        x.reset();
        ++freed_;
      }
    }
    std::erase(all_, nullptr);
  }

  httpc::H2Context& ctx_;
  const httpc::HopRequest& req_;
  const bool gzip_;
  const bool settingsFirst_;
  std::unique_ptr<H2Session> session_;
  std::vector<std::unique_ptr<Exchange>> all_;
  std::deque<Exchange*> waiting_;
  std::size_t made_ = 0;
  std::size_t freed_ = 0;
  int connections_ = 0;
  int answers_ = 0;
  bool settingsPending_ = false;
  bool prefaceSeen_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t shape = in.byte();
  const std::uint8_t learned = in.byte() & 7;
  const int exchanges = (shape & 3) + 1;
  const bool settingsFirst = (shape & 4) != 0;
  const bool gzip = (shape & 8) != 0;
  static constexpr std::size_t kBodySizes[] = {33, 300, 16385, 65535};
  const bool basic = (shape & 0x40) != 0;

  static const auto plainUrl = httpc::parseUrl("https://cloud.example/dns-query/tok-0123456789");
  static const auto userUrl = httpc::parseUrl("https://user:pw@cloud.example/dns-query/tok-0123456789");
  static const std::string plainTarget = plainUrl.value->wireText();
  static const std::string userTarget = userUrl.value->wireText();
  auto headers = std::make_shared<httpc::HeaderSet>();
  headers->fields = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  if (gzip) {
    headers->fields.emplace_back("Accept-Encoding", "gzip");
    headers->gzipAdded = true;
  }
  const std::string body(kBodySizes[(shape >> 4) & 3], '\x5a');
  httpc::HopRequest req;
  req.post = true;
  req.url = basic ? &*userUrl.value : &*plainUrl.value;
  req.target = basic ? &userTarget : &plainTarget;
  req.headers = headers;
  req.body = &body;
  req.basicAuth = basic;
  req.http2 = true;

  static httpc::H2Context ctx;  // one per engine, as there
  Driver d(ctx, req, gzip, settingsFirst);
  d.retirement.after = d.retirement.seen = learned;
  for (int i = 0; i < exchanges; ++i) d.add();

  std::size_t fed = 0;
  int steps = 0;
  while (!in.empty() && fed < kMaxFed && steps < kMaxSteps) {
    const std::uint16_t h = in.u16();
    if (h & 0x8000) d.giveUp();
    const std::size_t times = (h & 0x4000) ? (std::size_t(in.byte()) + 1) * 64 : 1;
    const std::string_view piece = in.take(h & 0x3fff);
    for (std::size_t i = 0; i < times && fed < kMaxFed && steps < kMaxSteps; ++i, ++steps) {
      d.step(piece);
      fed += piece.size();
    }
  }
  d.finish();
  return 0;
}
