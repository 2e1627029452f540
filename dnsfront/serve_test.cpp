/*
 * Tests message serving at three levels: header verdicts from hex rows, rejections compared as
 * encoded bytes, and whole exchanges run on a local io_context. In the exchanges a recording
 * writer takes the transport's place, and a catch-all route's handler answers, throws bad_alloc,
 * or does one after the other, as the row asks. While it runs, the handler reads the capacity of
 * the caller's frame string, which shows whether serveMessage has released the buffer by then.
 */
#include "dnsfront/serve.hpp"

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dns/skeleton.hpp"

namespace dnsfront {
namespace {

// Pairs hex digits into bytes and skips other characters, so rows can be grouped with spaces. `hi`
// holds the first digit of a pair, or -1 between pairs: "a8" stores 10, then appends 10 << 4 | 8 =
// 0xa8. An odd last digit is lost.
std::string fromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

struct HeaderRow {
  const char* name;
  const char* hex;
  Verdict want;
};

void PrintTo(const HeaderRow& r, std::ostream* os) { *os << r.name; }

class Accept : public testing::TestWithParam<HeaderRow> {};
TEST_P(Accept, Header) { EXPECT_EQ(checkHeader(fromHex(GetParam().hex)), GetParam().want); }
// Several rows break more than one rule to pin the order of the tests. Flags a800 carry QR, opcode
// 5 and bad counts, yet the message is dropped; 2800 has the same opcode without QR and gets
// NOTIMP although its question count is 0. The "short" row has 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Accept,
    testing::Values(HeaderRow{"short", "0001 0100 0001 0000 0000", Verdict::drop},
                    HeaderRow{"query", "0001 0100 0001 0000 0000 0000", Verdict::accept},
                    HeaderRow{"response_whatever_else", "0001 a800 0005 0009 0000 0000", Verdict::drop},
                    HeaderRow{"update_before_counts", "0001 2800 0000 0005 0000 0000", Verdict::notImp},
                    HeaderRow{"iquery", "0001 0800 0001 0000 0000 0000", Verdict::notImp},
                    HeaderRow{"status", "0001 1000 0001 0000 0000 0000", Verdict::notImp},
                    HeaderRow{"notify_with_answer", "0001 2000 0001 0001 0000 0000", Verdict::accept},
                    HeaderRow{"no_question", "0001 0100 0000 0000 0000 0000", Verdict::formErr},
                    HeaderRow{"two_questions", "0001 0100 0002 0000 0000 0000", Verdict::formErr},
                    HeaderRow{"two_answers", "0001 0100 0001 0002 0000 0000", Verdict::formErr},
                    HeaderRow{"two_authority", "0001 0100 0001 0000 0002 0000", Verdict::formErr},
                    HeaderRow{"two_additional", "0001 0100 0001 0001 0001 0002", Verdict::accept},
                    HeaderRow{"three_additional", "0001 0100 0001 0000 0000 0003", Verdict::formErr}),
    [](const auto& i) { return std::string(i.param.name); });

struct RejectRow {
  const char* name;
  const char* header;
  std::uint16_t rcode;
  const char* wantHex;  // the encoded reply
};

void PrintTo(const RejectRow& r, std::ostream* os) { *os << r.name; }

class Reject : public testing::TestWithParam<RejectRow> {};
TEST_P(Reject, Fields) {
  const auto& r = GetParam();
  auto wire = dns::encode(rejection(fromHex(r.header), r.rcode, nullptr));
  // Ends the test on an encoding failure, since the next line dereferences the value.
  ASSERT_TRUE(wire.value) << wire.err.text;
  EXPECT_EQ(*wire.value, fromHex(r.wantHex));
}
// First row traced: 27f0 loses opcode 2000, AA 0400 and Z 0040, which leaves 03b0; QR makes it
// 83b0 and RCODE 1 makes it 83b1. The counts in the expected replies are zero even where the query
// header claimed records.
INSTANTIATE_TEST_SUITE_P(
    Rows, Reject,
    testing::Values(
        // FORMERR: opcode 0 whatever it was, AA and Z cleared, TC RD RA AD CD kept.
        RejectRow{"formerr_keeps_flags", "abcd 27f0 0000 0000 0000 0000", dns::rcode::formErr,
                  "abcd 83b1 0000 0000 0000 0000"},
        RejectRow{"formerr_notify", "0102 2100 0000 0000 0000 0000", dns::rcode::formErr,
                  "0102 8101 0000 0000 0000 0000"},
        // NOTIMP keeps the opcode.
        RejectRow{"notimp_update", "0102 2d10 0001 0000 0000 0000", dns::rcode::notImp,
                  "0102 a914 0000 0000 0000 0000"},
        // NOTIMP clears AA and Z and keeps the rest; the query's own RCODE bits go.
        RejectRow{"notimp_all_flags", "0102 2fff 0000 0003 0000 0000", dns::rcode::notImp,
                  "0102 abb4 0000 0000 0000 0000"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Reject, CarriesQuestionOnlyWhenGiven) {
  dns::Question q;
  q.name = *dns::Name::fromText("example.com.").value;
  q.qtype = dns::type::A;
  q.qclass = 1;
  // The header announces one additional record, which must not show up in the reply.
  const auto m = rejection(fromHex("0001 0100 0001 0000 0000 0001"), dns::rcode::formErr, &q);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(m.question[0], q);
  EXPECT_TRUE(m.additional.empty());
}

// Keeps what the listener would have sent.
class RecordingWriter final : public CountingWriter {
 public:
  asio::awaitable<Error> writeMsg(const dns::Message& msg) override {
    replies.push_back(msg);
    // serveMessage relies on this count: without the increment, a handler that throws after
    // answering would get a second reply, SERVFAIL.
    ++handedOn_;
    co_return Error{};
  }
  Error close() override { return {}; }
  bool closed() const override { return false; }

  std::vector<dns::Message> replies;
};

enum class Handling { answers, throwsFirst, answersThenThrows };

struct ServeRow {
  const char* name;
  std::size_t padding;  // bytes of the query's EDNS padding option, so its size
  Handling handling;
  std::uint16_t wantRcode;  // of the one reply
  bool frameKept;           // when the handler runs
};

void PrintTo(const ServeRow& r, std::ostream* os) { *os << r.name; }
class Serve : public testing::TestWithParam<ServeRow> {};
TEST_P(Serve, OneReplyAndTheFrameGoneOnceDecoded) {
  const ServeRow& row = GetParam();
  dns::Message q;
  q.id = 0x1234;
  q.flags = dns::flag::rd;
  q.question.push_back({*dns::Name::fromText("big.example.").value, dns::type::A, 1});
  dns::Record opt;
  opt.rtype = dns::type::OPT;
  opt.rclass = 1232;
  // One EDNS option: code 12, a two-byte big-endian length, then that many zero bytes. A padding
  // of 60000 is 0xEA60, so the length bytes are EA and 60. The explicit size 2 is needed because
  // the literal starts with a NUL, where the string would otherwise end.
  opt.rdata = std::string("\0\x0c", 2) + char(row.padding >> 8) + char(row.padding & 0xff) + std::string(row.padding, '\0');
  q.additional.push_back(opt);
  std::string frame = *dns::encode(q).value;
  // Taken before serving, as the frame may be empty afterwards.
  const std::size_t size = frame.size();

  bool handled = false;
  std::size_t frameCapacity = 0;
  RouteTable routes;
  ASSERT_FALSE(routes.add(".", [&](ReplyWriter& w, const dns::Message& got) -> asio::awaitable<void> {
    handled = true;
    // `frame` is the very string passed to serveMessage, captured by reference, so this sees its
    // state after decoding.
    frameCapacity = frame.capacity();
    EXPECT_EQ(got, q);
    if (row.handling == Handling::throwsFirst) throw std::bad_alloc();
    (void)co_await w.writeMsg(dns::replySkeleton(got, dns::rcode::noError));
    if (row.handling == Handling::answersThenThrows) throw std::bad_alloc();
  }));
  asio::io_context io;
  RecordingWriter w;
  bool done = false;
  // `detached` discards an exception that leaves the coroutine, so `done` is what proves that
  // serveMessage returned normally. The locals captured by reference outlive the coroutine because
  // io.run() returns only when no work is left.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await serveMessage(frame, w, routes);
    done = true;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(done && handled);
  // Without padding the frame is 44 bytes (header 12, question 17, OPT record 15), well under
  // kFrameKept, and keeps its buffer. The 60000-byte padding puts it far over, and the swapped-in
  // empty string has a capacity much smaller than the frame.
  EXPECT_EQ(frameCapacity >= size, row.frameKept) << frameCapacity << " for " << size << " bytes";
  // Exactly one reply in each row: a SERVFAIL if the handler threw before answering, and nothing
  // added if it threw afterwards.
  ASSERT_EQ(w.replies.size(), 1u);
  const dns::Message& r = w.replies.front();
  EXPECT_EQ(r.id, q.id);
  EXPECT_EQ(r.rcode, row.wantRcode);
  EXPECT_TRUE(r.has(dns::flag::qr) && r.has(dns::flag::rd));
  EXPECT_EQ(r.question, q.question);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, Serve,
    testing::Values(ServeRow{"small_frame_kept_for_the_next", 0, Handling::answers, dns::rcode::noError, true},
                    ServeRow{"large_frame_released", 60000, Handling::answers, dns::rcode::noError, false},
                    ServeRow{"out_of_memory_before_a_reply_gets_servfail", 0, Handling::throwsFirst,
                             dns::rcode::servFail, true},
                    ServeRow{"out_of_memory_after_the_reply_adds_none", 60000, Handling::answersThenThrows,
                             dns::rcode::noError, false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace dnsfront
