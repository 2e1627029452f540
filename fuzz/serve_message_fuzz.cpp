// The listener's handling of one received message: acceptance test, decode,
// the listener's own rejection reply or the handler call. Checks that a
// message gets at most one reply, that every reply encodes, decodes and
// carries the query's ID with QR set, that a response gets nothing, and
// that the handler only ever sees a query with a question.
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dns/skeleton.hpp"
#include "dnsfront/serve.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

class FakeWriter final : public dnsfront::CountingWriter {
 public:
  asio::awaitable<dnsfront::Error> writeMsg(const dns::Message& msg) override {
    ++writes;
    if (closed_) co_return dnsfront::Error{base::ErrKind::closed, "closed"};
    if (dnsfront::Error e = dns::encode(msg, wire)) co_return e;
    ++handedOn_;
    co_return dnsfront::Error{};
  }
  dnsfront::Error close() override {
    if (closed_) return {base::ErrKind::closed, "closed"};
    closed_ = true;
    return {};
  }
  bool closed() const override { return closed_; }

  int writes = 0;
  std::string wire;  // the last reply as it would go on the wire

 private:
  bool closed_ = false;
};

struct State {
  asio::io_context io{1};
  dnsfront::RouteTable routes;
  int handlerCalls = 0;
  bool handlerReplies = true;

  State() {
    (void)routes.add(".", [this](dnsfront::ReplyWriter& w, const dns::Message& q) -> asio::awaitable<void> {
      ++handlerCalls;
      fuzz::check(!q.question.empty(), "the handler got a query without a question");
      // The agent encodes every query it forwards (cloud and fallback).
      std::string wire;
      fuzz::check(!dns::encode(q, wire), "an accepted query does not encode");
      if (handlerReplies) (void)co_await w.writeMsg(dns::replySkeleton(q, dns::rcode::servFail));
    });
  }
};

std::uint16_t u16(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[off]) << 8) | static_cast<unsigned char>(b[off + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State st;
  if (size < 1) return 0;
  // The first byte picks whether the fake handler answers; the rest is the
  // message as a listener received it (shorter ones never get this far).
  st.handlerReplies = (data[0] & 1) != 0;
  const std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
  if (msg.size() < dns::kHeaderSize) return 0;

  FakeWriter w;
  st.handlerCalls = 0;
  bool done = false;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
    std::string frame = msg;  // released by serveMessage once decoded
    co_await dnsfront::serveMessage(frame, w, st.routes);
    done = true;
  }, asio::detached);
  st.io.restart();
  st.io.run();
  fuzz::check(done, "serveMessage did not finish");
  fuzz::check(st.handlerCalls <= 1, "the handler ran twice");
  fuzz::check(w.writes <= 1, "more than one reply");
  if (st.handlerCalls == 1) {
    fuzz::check(w.writes == (st.handlerReplies ? 1 : 0), "the listener wrote beside the handler");
  }
  const std::uint16_t flags = u16(msg, 2);
  if (flags & dns::flag::qr) fuzz::check(w.writes == 0 && st.handlerCalls == 0, "a response was answered");
  if (st.handlerCalls == 0 && !(flags & dns::flag::qr)) {
    fuzz::check(w.writes == 1, "a query got no reply from the listener");
    fuzz::check(!w.wire.empty(), "the listener's reply did not encode");
  }
  if (!w.wire.empty()) {
    auto reply = dns::decode(w.wire);
    fuzz::check(reply.value.has_value(), "a reply does not decode");
    fuzz::check(reply.value->id == u16(msg, 0), "a reply with another ID");
    fuzz::check(reply.value->has(dns::flag::qr), "a reply without QR");
    fuzz::check(reply.value->question.size() <= 1, "a reply with several questions");
  }
  return 0;
}
