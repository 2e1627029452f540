// The HTTP/1.1 response framing: one named row per case, each fed whole and
// fed one byte at a time (a server may split anywhere).
#include "httpc/h1.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "logging/logger.hpp"

namespace httpc {
namespace {

// The parser's consumer in these tests: it records what the callbacks deliver so that a test can
// compare it once feeding is over. The head fields are overwritten on each onHead call while heads
// counts the calls, so a second head block handed over by mistake would show in the count even if
// its fields matched.
struct Collect final : H1Sink {
  int heads = 0;
  int status = 0;
  // Starts at -2 because -1 already means "not given" in H1Head; a value still at -2 shows that
  // onHead never ran.
  long long contentLength = -2;
  std::string location, encoding;
  std::string body;
  bool declineHead = false;
  bool onHead(const H1Head& h) override {
    ++heads;
    status = h.status;
    contentLength = h.contentLength;
    // The views in H1Head own no bytes, and run() destroys its parser before the test looks at the
    // sink, so the text has to be copied here.
    location.assign(h.location);
    encoding.assign(h.contentEncoding);
    return !declineHead;
  }
  bool onBody(std::string_view b) override {
    // Appends, because a body may come in several calls: fed bytewise, "hello" is spread over five
    // feeds.
    body.append(b);
    return true;
  }
};

// What run() saw, held by value because the parser it came from is gone when run() returns.
struct Outcome {
  H1Step step = H1Step::more;
  std::string rest;  // bytes after the message
  std::string error;
  bool keepAlive = false;
};

// Feeds `wire` in pieces of `piece` bytes (0: whole), then the close when
// `eof` is set.
Outcome run(std::string_view wire, std::size_t piece, bool eof, Collect& sink) {
  H1ResponseParser p;
  Outcome out;
  while (!wire.empty()) {
    // The last piece may be shorter than the others: 5 bytes in pieces of 2 go as 2, 2 and 1.
    const std::size_t n = piece == 0 ? wire.size() : std::min(piece, wire.size());
    // feed advances the view it is given, so it gets its own view of the piece. Dropping the whole
    // piece from wire is right because H1Step::more promises that every byte of it was used.
    std::string_view chunk = wire.substr(0, n);
    wire.remove_prefix(n);
    out.step = p.feed(chunk, sink);
    if (out.step != H1Step::more) {
      // Joins what feed left in this piece with what was never fed, so the result doesn't depend
      // on the split. For "hiHTTP/1.1" with length 2, the whole feed leaves "HTTP/1.1" in chunk,
      // the bytewise one leaves it in wire, and rest is the same.
      out.rest = std::string(chunk) + std::string(wire);
      break;
    }
  }
  // The close is reported only to a message that is still open; after done, stopped or failed the
  // parser is left as it is. Empty input skips the loop and comes straight here.
  if (out.step == H1Step::more && eof) out.step = p.eof(sink);
  out.error = p.error();
  // Read after every outcome, but it has a meaning only after done, which is the only case where
  // the rows compare it.
  out.keepAlive = p.keepAlive();
  return out;
}

// One framing case. The value of want decides which fields count: status, body, keepAlive and rest
// are compared for done, error for failed, so the 0 and "" in the failing rows are only fillers.
struct Row {
  const char* name;
  // Turned into a string_view by its terminator, so a wire text with a NUL byte in it would be cut
  // there. The row doesn't own the text, which must outlive the test run.
  const char* wire;
  bool eof;  // the server closes after the bytes
  H1Step want;
  int status;
  const char* body;   // for done
  const char* error;  // for failed: a part of the text
  bool keepAlive = true;
  const char* rest = "";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Framing : public testing::TestWithParam<Row> {};

TEST_P(Framing, WholeAndBytewise) {
  const Row& r = GetParam();
  for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
    SCOPED_TRACE(piece == 0 ? "whole" : "bytewise");
    // New for each split, since body and heads add up over calls.
    Collect sink;
    const Outcome o = run(r.wire, piece, r.eof, sink);
    EXPECT_EQ(o.step, r.want) << o.error;
    if (r.want == H1Step::done) {
      // Exactly one head even where interim blocks come first: the row with 100, 103 and 200 must
      // hand over the 200 alone.
      EXPECT_EQ(sink.heads, 1);
      EXPECT_EQ(sink.status, r.status);
      EXPECT_EQ(sink.body, r.body);
      EXPECT_EQ(o.keepAlive, r.keepAlive);
      EXPECT_EQ(o.rest, r.rest);
    }
    if (r.want == H1Step::failed) {
      EXPECT_NE(o.error.find(r.error), std::string::npos) << o.error;
    }
  }
}

// The size is 1 followed by sixteen hex zeros, 2^64, one more than 64 bits hold; arithmetic that
// wrapped would read it as 0, the last chunk. The row keeps only the c_str(), so the string lives
// at namespace scope.
const std::string kBigChunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx";

// The lambda makes each row's name part of the test name, so names must be unique and use only
// letters, digits and underscores. In the extensions row, sizes 3 and 2 give "abcde" and the
// trailers must not reach the body. In chunk_without_crlf, size 1 takes "a" and "b" stands where
// the CRLF belongs. A 204 ends at its header block although it announces 7 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Framing,
    testing::Values(
        Row{"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, H1Step::done, 200, "hello",
            ""},
        Row{"content_length_then_next_bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1", false,
            H1Step::done, 200, "hi", "", true, "HTTP/1.1"},
        Row{"zero_length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, H1Step::done, 200, "", ""},
        Row{"equal_length_list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", false,
            H1Step::done, 200, "abc", ""},
        Row{"chunked_with_extensions_and_trailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3;name=value\r\nabc\r\n2 ; x\r\nde\r\n0;last\r\nTrailer-One: 1\r\nTrailer-Two: 2\r\n\r\n",
            false, H1Step::done, 200, "abcde", ""},
        Row{"chunked_overrides_length",
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
            false, H1Step::done, 200, "z", ""},
        Row{"chunked_upper_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
            false, H1Step::done, 200, "0123456789", ""},
        Row{"close_delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, H1Step::done, 200, "until the end", "",
            false},
        Row{"interim_blocks_skipped",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!",
            false, H1Step::done, 200, "!", ""},
        Row{"bare_lf_lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, H1Step::done, 200, "ok", ""},
        Row{"connection_close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\n1",
            false, H1Step::done, 200, "1", "", false},
        Row{"http10_closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", false, H1Step::done, 200, "1", "", false},
        Row{"no_body_204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, H1Step::done, 204, "", ""},
        Row{"no_reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, H1Step::done, 200, "", ""},
        Row{"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, H1Step::failed, 0, "",
            "invalid Content-Length"},
        Row{"doubled_length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false,
            H1Step::failed, 0, "", "conflicting Content-Length"},
        Row{"length_list_differs", "HTTP/1.1 200 OK\r\nContent-Length: 3,4\r\n\r\n", false, H1Step::failed, 0, "",
            "conflicting Content-Length"},
        Row{"length_too_large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
            H1Step::failed, 0, "", "invalid Content-Length"},
        Row{"length_not_digits", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", false, H1Step::failed, 0, "",
            "invalid Content-Length"},
        Row{"chunk_size_2_64", kBigChunk.c_str(), false, H1Step::failed, 0, "", "chunk size too large"},
        Row{"chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
            H1Step::failed, 0, "", "bad chunk size"},
        Row{"chunk_size_junk_after", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\n", false,
            H1Step::failed, 0, "", "bad chunk size"},
        Row{"chunk_without_crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false,
            H1Step::failed, 0, "", "no CRLF after the chunk data"},
        Row{"chunked_cut_off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, H1Step::failed,
            0, "", "unexpected EOF"},
        Row{"length_cut_off", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, H1Step::failed, 0, "",
            "unexpected EOF"},
        Row{"head_cut_off", "HTTP/1.1 200 OK\r\nContent-Le", true, H1Step::failed, 0, "", "unexpected EOF"},
        Row{"unsupported_coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, H1Step::failed, 0, "",
            "unsupported transfer encoding"},
        Row{"not_http", "SSH-2.0-OpenSSH\r\n", false, H1Step::failed, 0, "", "malformed HTTP response status line"},
        Row{"http2_version", "HTTP/2 200\r\n\r\n", false, H1Step::failed, 0, "", "malformed HTTP response status line"},
        Row{"status_not_digits", "HTTP/1.1 2x0 OK\r\n\r\n", false, H1Step::failed, 0, "", "malformed HTTP status code"},
        Row{"status_four_digits", "HTTP/1.1 2000 OK\r\n\r\n", false, H1Step::failed, 0, "",
            "malformed HTTP status code"},
        Row{"field_without_colon", "HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", false, H1Step::failed, 0, "",
            "no field name"},
        Row{"space_before_colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n", false, H1Step::failed, 0, "",
            "bad field name"},
        Row{"obsolete_folding", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\n\r\n", false, H1Step::failed, 0, "",
            "obsolete line folding"},
        Row{"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, H1Step::failed, 0, "",
            "unexpected 101"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(FramingBounds, EndlessHeadersFailAtTheBound) {
  H1ResponseParser p;
  Collect sink;
  std::string_view status = "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(p.feed(status, sink), H1Step::more);
  const std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  H1Step step = H1Step::more;
  std::size_t fed = 0;
  // The second condition ends the loop if the bound never takes effect; step is then still more
  // and the check below fails instead of the test hanging.
  while (step == H1Step::more && fed < 10 * H1ResponseParser::kMaxHeadBytes) {
    // A new view each round, because feed moves the view past what it used.
    std::string_view l = line;
    step = p.feed(l, sink);
    fed += line.size();
  }
  EXPECT_EQ(step, H1Step::failed);
  // Each line is 112 bytes, so the failure may come no later than the line that crosses the 65536
  // bytes. The status line isn't in fed, which only makes the parser reach its bound sooner.
  EXPECT_LE(fed, H1ResponseParser::kMaxHeadBytes + line.size());
  EXPECT_NE(p.error().find("too large"), std::string::npos) << p.error();
}

TEST(FramingBounds, OneEndlessLineAndEndlessInterimBlocks) {
  {
    H1ResponseParser p;
    Collect sink;
    const std::string junk(4096, 'a');
    H1Step step = H1Step::more;
    // No line end ever comes, so this tests the bound on a line not yet whole. 100 rounds of 4096
    // bytes offer 409600, over six times kMaxHeadBytes.
    for (int i = 0; i < 100 && step == H1Step::more; ++i) {
      std::string_view j = junk;
      step = p.feed(j, sink);
    }
    EXPECT_EQ(step, H1Step::failed);
  }
  {
    H1ResponseParser p;
    Collect sink;
    std::string wire;
    // The <= makes 17 blocks, one more than the 16 allowed.
    for (int i = 0; i <= H1ResponseParser::kMaxInterim; ++i) wire += "HTTP/1.1 100 Continue\r\n\r\n";
    std::string_view w = wire;
    EXPECT_EQ(p.feed(w, sink), H1Step::failed);
    EXPECT_NE(p.error().find("1xx"), std::string::npos) << p.error();
    EXPECT_EQ(sink.heads, 0);
  }
}

// Of two Location fields the first counts, without the spaces around it, and the encoding keeps
// the server's upper case.
TEST(FramingSink, HeadFieldsAndADeclinedBody) {
  Collect sink;
  sink.declineHead = true;
  H1ResponseParser p;
  std::string_view w =
      "HTTP/1.1 302 Found\r\nLocation:  /next \r\nLocation: /second\r\nContent-Encoding: GZIP\r\n"
      "Content-Length: 4\r\n\r\nbody";
  EXPECT_EQ(p.feed(w, sink), H1Step::stopped);
  EXPECT_EQ(sink.status, 302);
  EXPECT_EQ(sink.location, "/next");
  EXPECT_EQ(sink.encoding, "GZIP");
  EXPECT_EQ(sink.contentLength, 4);
  // The four body bytes were in the same feed as the head, yet none may arrive once onHead has
  // returned false.
  EXPECT_EQ(sink.body, "");
}

TEST(Unsolicited, TimeoutLineAndMaskedCredentials) {
  EXPECT_TRUE(isTimeoutStatusLine("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(isTimeoutStatusLine("HTTP/1.0 408"));
  EXPECT_FALSE(isTimeoutStatusLine("HTTP/1.1 500 Oops\r\n"));
  // One character short of a full status code, so a cut-off line must not pass as a 408.
  EXPECT_FALSE(isTimeoutStatusLine("HTTP/1.1 40"));
  EXPECT_EQ(unsolicitedLine("HTTP/1.1 500 X\r\n\r\n"),
            "Unsolicited response received on idle HTTP channel starting with "
            "\"HTTP/1.1 500 X\\r\\n\\r\\n\"; err=<nil>");
  const std::string masked =
      unsolicitedLine("HTTP/1.1 200 OK\r\nauthorization: Basic dXNlcjpodW50ZXIy\r\nProxy-Authorization: x y\r\n\r\n");
  EXPECT_EQ(masked.find("dXNlcjpodW50ZXIy"), std::string::npos) << masked;
  // The value is hidden up to the line end, not just its first word.
  EXPECT_EQ(masked.find("x y"), std::string::npos) << masked;
  EXPECT_NE(masked.find("authorization: ***\\r\\nProxy-Authorization: ***\\r\\n"), std::string::npos) << masked;
  // Here the bytes stop inside the value with no line end after it, and it must still be masked.
  EXPECT_NE(unsolicitedLine("Authorization: Basic abc").find("Authorization: ***\""), std::string::npos);
  EXPECT_NE(unsolicitedLine(std::string("\x01\xff", 2)).find("\\x01\\xff"), std::string::npos);
}

// A status line and field names that would forge a line, retitle the
// terminal or break the console's UTF-8: all of it quoted.
TEST(Unsolicited, HostileBytesStayOneLineOfText) {
  // Controls with a short escape use it (BEL becomes \a), and others become \x1b and the like. The
  // lone ff isn't valid UTF-8 and is shown as a byte, while c2 9b and e2 80 ae decode to U+009B
  // and U+202E and are shown as code points.
  EXPECT_EQ(unsolicitedLine("HTTP/1.1 500 \x1b]0;pwned\x07\r2099/01/01 00:00:00 [OK] forged.\r\n"
                            "X-\x1b[2K\xff: v\r\n\r\n\xc2\x9b\xe2\x80\xae\"\\"),
            "Unsolicited response received on idle HTTP channel starting with \"HTTP/1.1 500 \\x1b]0;pwned\\a"
            "\\r2099/01/01 00:00:00 [OK] forged.\\r\\nX-\\x1b[2K\\xff: v\\r\\n\\r\\n\\u009b\\u202e\\\"\\\\\"; err=<nil>");
}

// The Authorization value a server echoes under another name, whole or cut
// off where the bytes shown end.
TEST(Unsolicited, EchoedCredentialsLeaveNothingVisible) {
  const std::string b64 = "dXSrqefgoE38ACSjGNGcV1UlfF==";  // user:hunter2-secret
  // Must come before the calls below: X-Echo isn't an Authorization field, so its value is hidden
  // only because the logger knows the secret.
  logging::redact(b64, "***");
  const std::string head = "HTTP/1.1 200 OK\r\nX-Echo: Basic ";
  // Stops right after the mask, without the closing quote, so that both checks can add their own
  // ending.
  const std::string want = "Unsolicited response received on idle HTTP channel starting with \"HTTP/1.1 200 OK\\r\\n"
                           "X-Echo: Basic ***";
  EXPECT_EQ(unsolicitedLine(head + b64 + "\r\n\r\n"), want + "\\r\\n\\r\\n\"; err=<nil>");
  // Every proper prefix, down to a single character, must be masked when the bytes end there. A
  // cut of 0 would leave nothing to mask, and the full length is checked above.
  for (std::size_t cut = 1; cut < b64.size(); ++cut) {
    EXPECT_EQ(unsolicitedLine(head + b64.substr(0, cut)), want + "\"; err=<nil>") << cut;
  }
}

}  // namespace
}  // namespace httpc
