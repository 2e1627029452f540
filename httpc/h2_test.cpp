// The HTTP/2 session without a socket: server frames built by hand go in,
// the ends of the hops and the client's frames come out.
#include "httpc/h2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "httpc/url.hpp"

namespace httpc {
namespace {

// RFC 9113 4.1: length (24 bits), type, flags, stream id.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
  std::string f;
  const std::size_t n = payload.size();
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += char(stream >> shift);
  f.append(payload);
  return f;
}

std::string u32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7, kWindowUpdate = 8;
constexpr std::uint16_t kInitialWindowSize = 4;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;
// RFC 7541 appendix A: static table entries 8 and 14.
const std::string kStatus200 = "\x88";
const std::string kStatus500 = "\x8e";

std::string settings(std::uint16_t id = 0, std::uint32_t value = 0) {
  if (id == 0) return frame(kSettings, 0, 0);
  return frame(kSettings, 0, 0, std::string{char(id >> 8), char(id)} + u32(value));
}
std::string head(std::uint32_t stream, const std::string& status, bool end = false) {
  return frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream, status);
}
std::string data(std::uint32_t stream, std::string_view body, bool end = true) {
  return frame(kData, end ? kEndStream : 0, stream, body);
}
std::string rst(std::uint32_t stream, std::uint32_t code) { return frame(kRst, 0, stream, u32(code)); }
std::string goaway(std::uint32_t last, std::uint32_t code = 0) { return frame(kGoaway, 0, 0, u32(last) + u32(code)); }

std::string ping() { return frame(kPing, 0, 0, std::string(8, 'p')); }
std::string windowUpdate(std::uint32_t stream, std::uint32_t grow) { return frame(kWindowUpdate, 0, stream, u32(grow)); }

// The client's HEADERS, DATA, RST_STREAM and PING frames in wire order:
// "H1 D1." is HEADERS then DATA with END_STREAM on stream 1, "R3" a
// RST_STREAM, "P+" a PING ACK.
std::string sequence(std::string_view wire) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (wire.substr(0, kPreface.size()) == kPreface) wire.remove_prefix(kPreface.size());
  std::string out;
  auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(wire[i])); };
  while (wire.size() >= 9) {
    const std::size_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    const std::uint8_t type = std::uint8_t(byte(3)), flags = std::uint8_t(byte(4));
    const std::uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    std::string item;
    if (type == kHeaders || type == kData) {
      item = (type == kHeaders ? "H" : "D") + std::to_string(stream) + ((flags & kEndStream) ? "." : "");
    } else if (type == kRst) {
      item = "R" + std::to_string(stream);
    } else if (type == kPing) {
      item = (flags & 1) ? "P+" : "P";
    }
    if (!item.empty()) out += (out.empty() ? "" : " ") + item;
    wire.remove_prefix(std::min(wire.size(), 9 + n));
  }
  return out;
}

// The items of a sequence(), sorted.
std::vector<std::string> sorted(std::string_view seq) {
  std::vector<std::string> items;
  while (!seq.empty()) {
    const std::size_t end = std::min(seq.find(' '), seq.size());
    items.emplace_back(seq.substr(0, end));
    seq.remove_prefix(std::min(seq.size(), end + 1));
  }
  std::sort(items.begin(), items.end());
  return items;
}

// The frames of the client's bytes, as (type, stream) -> error code or 0.
std::multimap<std::pair<int, std::uint32_t>, std::uint32_t> frames(std::string_view wire) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (wire.substr(0, kPreface.size()) == kPreface) wire.remove_prefix(kPreface.size());
  std::multimap<std::pair<int, std::uint32_t>, std::uint32_t> out;
  auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(wire[i])); };
  while (wire.size() >= 9) {
    const std::size_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    const std::uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    std::uint32_t code = 0;
    if (byte(3) == kRst && n == 4) code = byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12);
    out.emplace(std::make_pair(int(byte(3)), stream), code);
    wire.remove_prefix(std::min(wire.size(), 9 + n));
  }
  return out;
}

// Wants the body of a 200 only, and no more than stopAfter bytes of it.
struct Sink final : HopSink {
  int status = 0;
  std::string got;
  std::size_t stopAfter = SIZE_MAX;
  bool head(const HopHead& h) override {
    status = h.status;
    return h.status == 200;
  }
  bool body(std::string_view b) override {
    got.append(b);
    return got.size() < stopAfter;
  }
};

struct Hop : H2Stream {
  Sink reply;
  int ends = 0;
  HopEnd end = HopEnd::done;
};

class Session : public testing::Test, public H2Owner {
 protected:
  void ended(H2Stream& st, HopEnd end) override {
    auto& h = static_cast<Hop&>(st);
    ++h.ends;
    h.end = end;
    EXPECT_EQ(st.on, nullptr);
  }
  void answered() override {}

  void SetUp() override {
    url_ = *parseUrl("https://cloud.example/dns-query/tok").value;
    target_ = url_.wireText();
    auto headers = std::make_shared<HeaderSet>();
    headers->fields = {{"Content-Type", "application/dns-message"}};
    req_.url = &url_;
    req_.target = &target_;
    req_.headers = headers;
    req_.body = &body_;
  }

  // A new connection of the destination, its SETTINGS read, `n` hops on it.
  std::unique_ptr<H2Session> open(std::vector<Hop>& hops, std::string_view serverSettings = {}) {
    auto s = std::make_unique<H2Session>(ctx_, *this, retirement_);
    EXPECT_FALSE(s->start());
    EXPECT_EQ(s->room(), 0u);  // nothing before the server's SETTINGS
    EXPECT_FALSE(s->receive(serverSettings.empty() ? settings() : serverSettings));
    for (Hop& h : hops) {
      h.req = &req_;
      h.sink = &h.reply;
      if (s->room() == 0) break;
      EXPECT_EQ(s->submit(h, "cloud.example"), H2Session::Submit::sent);
    }
    sent(*s);
    return s;
  }

  std::string sent(H2Session& s) {
    std::string out;
    EXPECT_FALSE(s.send(out, SIZE_MAX));
    return out;
  }

  H2Context ctx_;
  H2Retirement retirement_;
  Url url_;
  std::string target_;
  std::string body_ = std::string(33, 'q');
  HopRequest req_;
};

struct Row {
  const char* name;
  std::string server;
  HopEnd end;
  bool retryable;
  int status;
  const char* body;
  std::uint32_t resetCode;  // the RST_STREAM the client sent, 0: none
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Replies : public Session, public testing::WithParamInterface<Row> {};

TEST_P(Replies, EndOnce) {
  const Row& r = GetParam();
  std::vector<Hop> hops(1);
  hops[0].reply.stopAfter = 4;
  auto s = open(hops);
  EXPECT_FALSE(s->receive(r.server));
  const auto out = frames(sent(*s));
  EXPECT_EQ(hops[0].ends, 1);
  EXPECT_EQ(hops[0].end, r.end);
  EXPECT_EQ(hops[0].retryable, r.retryable);
  EXPECT_EQ(hops[0].reply.status, r.status);
  EXPECT_EQ(hops[0].reply.got, r.body);
  EXPECT_TRUE(s->streams().empty());
  const auto reset = out.find({kRst, 1});
  EXPECT_EQ(reset == out.end() ? 0u : reset->second, r.resetCode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Replies,
    testing::Values(Row{"reply", head(1, kStatus200) + data(1, "abc"), HopEnd::done, false, 200, "abc", 0},
                    Row{"no_body", head(1, kStatus200, true), HopEnd::done, false, 200, "", 0},
                    Row{"refused", rst(1, 7), HopEnd::failed, true, 0, "", 0},
                    Row{"reset_after_headers", head(1, kStatus200) + data(1, "ab", false) + rst(1, 2), HopEnd::failed,
                        false, 200, "ab", 0},
                    Row{"closed_before_headers", rst(1, 0), HopEnd::failed, false, 0, "", 0},
                    // The sink wants no body: the hop ends, the server is told.
                    Row{"declined", head(1, kStatus500) + data(1, "err"), HopEnd::done, false, 500, "", 8},
                    Row{"stopped", head(1, kStatus200) + data(1, "0123456789"), HopEnd::stopped, false, 200,
                        "0123456789", 8}),
    [](const auto& i) { return std::string(i.param.name); });

// Each request goes out whole (HEADERS, then DATA up to END_STREAM) before
// the next one's HEADERS, as far as the flow-control windows let its DATA
// go: a server that takes one incomplete request at a time refuses any
// stream opened while another request is incomplete. Hops are submitted in
// two groups with server frames between them, and nothing is sent until
// both are in; `then` is what the server sends after that, `wantThen` the
// frames that follow it.
struct OrderRow {
  const char* name;
  std::string settings;  // the server's SETTINGS frame
  std::size_t body;      // POST body bytes
  int first, second;     // hops submitted before and after `between`
  std::string between;
  bool cancelFirst;  // the first hop is given up before the second group
  const char* want;
  std::string then = {};
  const char* wantThen = "";
};

void PrintTo(const OrderRow& r, std::ostream* os) { *os << r.name; }

class FrameOrder : public Session, public testing::WithParamInterface<OrderRow> {};

TEST_P(FrameOrder, EachRequestWhole) {
  const OrderRow& r = GetParam();
  body_.assign(r.body, 'q');
  auto s = std::make_unique<H2Session>(ctx_, *this, retirement_);
  ASSERT_FALSE(s->start());
  ASSERT_FALSE(s->receive(r.settings));
  (void)sent(*s);  // the preface, our SETTINGS and the ACK of theirs
  std::vector<Hop> hops(std::size_t(r.first + r.second));
  for (int i = 0; i < r.first + r.second; ++i) {
    if (i == r.first) {
      if (r.cancelFirst) s->cancel(hops[0]);
      ASSERT_FALSE(s->receive(r.between));
    }
    hops[i].req = &req_;
    hops[i].sink = &hops[i].reply;
    ASSERT_EQ(s->submit(hops[i], "cloud.example"), H2Session::Submit::sent) << i;
  }
  EXPECT_TRUE(s->holding());
  EXPECT_EQ(sequence(sent(*s)), r.want);
  EXPECT_FALSE(s->holding());
  // Once the windows grow, the rest: in the order nghttp2 schedules DATA
  // of several streams, which is not the rule's.
  ASSERT_FALSE(s->receive(r.then));
  EXPECT_EQ(sorted(sequence(sent(*s))), sorted(r.wantThen));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FrameOrder,
    testing::Values(
        OrderRow{"three_requests", settings(), 33, 3, 0, "", false, "H1 D1. H3 D3. H5 D5."},
        OrderRow{"bodies_of_two_data_frames", settings(), 16385, 2, 0, "", false, "H1 D1 D1. H3 D3 D3."},
        // What nghttp2 queued before the requests goes first, in its order.
        OrderRow{"a_ping_between", settings(), 33, 2, 1, ping(), false, "H1 D1. H3 D3. P+ H5 D5."},
        // The repeat of a refused stream and a new request: each whole.
        OrderRow{"a_refusal_between", settings(), 33, 2, 2, rst(3, 7), false, "H1 D1. H3 D3. H5 D5. H7 D7."},
        OrderRow{"a_cancel_in_between", settings(), 33, 1, 1, "", true, "H1 D1. R1 H3 D3."},
        // 40,000-byte bodies: the connection window (65,535, RFC 9113
        // 6.9.2) takes the first whole and 25,535 bytes of the second; the
        // third's HEADERS may go then, and the rest when the window grows.
        OrderRow{"connection_window_runs_out", settings(), 40000, 3, 0, "", false, "H1 D1 D1 D1. H3 D3 D3 H5",
                 windowUpdate(0, 65535), "D3. D5 D5 D5."},
        // A stream window of 4 bytes: each request's first 4 bytes, the
        // rest as the server opens each stream's window.
        OrderRow{"stream_window_of_four_bytes", settings(kInitialWindowSize, 4), 33, 2, 0, "", false, "H1 D1 H3 D3",
                 windowUpdate(3, 100) + windowUpdate(1, 100), "D3. D1."}),
    [](const auto& i) { return std::string(i.param.name); });

// A socket that takes nothing: the session holds whole requests up to
// kMaxFramesHeld and then takes no new stream until they are sent.
TEST_F(Session, HeldFramesAreBounded) {
  body_.assign(60000, 'q');
  auto s = std::make_unique<H2Session>(ctx_, *this, retirement_);
  ASSERT_FALSE(s->start());
  // Windows wide enough for every body: only the bound stops the session.
  ASSERT_FALSE(s->receive(settings(kInitialWindowSize, 1u << 20) + windowUpdate(0, 1u << 24)));
  std::vector<Hop> hops(20);
  std::size_t taken = 0;
  while (taken < hops.size() && s->room() > 0) {
    hops[taken].req = &req_;
    hops[taken].sink = &hops[taken].reply;
    ASSERT_EQ(s->submit(hops[taken], "cloud.example"), H2Session::Submit::sent);
    ++taken;
  }
  EXPECT_EQ(taken, kMaxFramesHeld / 60000 + 1);
  const std::string wire = sent(*s);
  EXPECT_GE(wire.size(), kMaxFramesHeld);
  EXPECT_GT(s->room(), 0u);
}

// A connection error (RFC 9113 5.4.1): nghttp2 answers with GOAWAY, the
// session says it failed, and no hop ends from inside it: the connection
// takes them off and ends them itself.
TEST_F(Session, ConnectionErrorLeavesTheHopsToTheOwner) {
  std::vector<Hop> hops(2);
  auto s = open(hops);
  EXPECT_FALSE(s->receive(data(2, "x")));  // DATA on a stream the server cannot have
  const auto out = frames(sent(*s));
  EXPECT_EQ(out.count({kGoaway, 0}), 1u);
  EXPECT_TRUE(s->failed());
  EXPECT_EQ(s->end(), H2Session::End::failed);
  EXPECT_EQ(hops[0].ends + hops[1].ends, 0);
  EXPECT_EQ(s->takeStreams().size(), 2u);
  EXPECT_TRUE(s->streams().empty());
}

// RFC 9113 6.8: GOAWAY without error, last-stream-id 1, under streams 1
// and 3: stream 3 goes again. One such GOAWAY is not believed; the second
// at the same number is, and the next connection carries no more.
TEST_F(Session, RetirementLearnedFromTwoGoaways) {
  for (int round = 0; round < 2; ++round) {
    std::vector<Hop> hops(2);
    auto s = open(hops);
    EXPECT_FALSE(s->receive(goaway(1) + head(1, kStatus200) + data(1, "a")));
    (void)sent(*s);
    EXPECT_EQ(hops[0].end, HopEnd::done);
    EXPECT_EQ(hops[1].end, HopEnd::failed);
    EXPECT_TRUE(hops[1].retryable);
    EXPECT_TRUE(s->goingAway());
    EXPECT_EQ(s->room(), 0u);
    EXPECT_EQ(retirement_.seen, 1u);
    EXPECT_EQ(retirement_.after, round == 0 ? 0u : 1u);
  }
  std::vector<Hop> hops(2);
  auto s = open(hops);
  EXPECT_EQ(s->streams().size(), 1u);
  EXPECT_FALSE(s->receive(head(1, kStatus200) + data(1, "a")));
  EXPECT_TRUE(s->outlivedRetirement());  // not retired after its budget
}

TEST_F(Session, GoawayWithAnErrorEndsTheSession) {
  std::vector<Hop> hops(1);
  auto s = open(hops);
  EXPECT_FALSE(s->receive(goaway(1, 2)));
  EXPECT_TRUE(s->failed());
  EXPECT_EQ(s->end(), H2Session::End::failed);
  EXPECT_EQ(retirement_.seen, 0u);
}

// RFC 9113 6.5.2: 0 streams for now; room again when the server allows.
TEST_F(Session, NoRoomWhileTheServerAllowsNoStreams) {
  std::vector<Hop> hops(1);
  auto s = open(hops, settings(3, 0));
  EXPECT_TRUE(s->streams().empty());
  EXPECT_EQ(s->limit(), 0u);
  EXPECT_FALSE(s->receive(settings(3, 5)));
  EXPECT_EQ(s->room(), 5u);
}

}  // namespace
}  // namespace httpc
