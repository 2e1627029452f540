/*
 * Checks the gzip decoder against streams made on the spot by zlib's own deflate. They are fed
 * whole, in pieces, cut short or damaged, and both the error from feed() and the verdict of
 * finish() are looked at, since damage shows in the first and a missing end only in the second.
 * The matching of Content-Encoding values is covered by a table.
 */
#include "httpc/gzip.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <ostream>

namespace httpc {
namespace {

std::string gzipOf(std::string_view plain) {
  z_stream s{};
  // Adding 16 to the window bits makes deflate write a gzip header and trailer instead of zlib's.
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single deflate call with Z_FINISH returns Z_STREAM_END only if the whole output fits, so the
  // buffer starts at the upper bound and is cut to total_out afterwards.
  std::string out(deflateBound(&s, plain.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct EncodingRow {
  const char* name;
  const char* value;
  bool gzip;
};

void PrintTo(const EncodingRow& r, std::ostream* os) { *os << r.name; }

class Encoding : public testing::TestWithParam<EncodingRow> {};

TEST_P(Encoding, OnlyGzipInAnyCase) { EXPECT_EQ(isGzipEncoding(GetParam().value), GetParam().gzip); }

INSTANTIATE_TEST_SUITE_P(Rows, Encoding,
                         testing::Values(EncodingRow{"lower", "gzip", true}, EncodingRow{"mixed", "GZip", true},
                                         EncodingRow{"upper", "GZIP", true}, EncodingRow{"padded", " gzip ", true},
                                         EncodingRow{"x_gzip", "x-gzip", false},
                                         EncodingRow{"deflate", "deflate", false},
                                         EncodingRow{"list", "gzip, br", false}, EncodingRow{"empty", "", false},
                                         EncodingRow{"identity", "identity", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GzipDecoder, WholeAndBytewiseGiveTheSameBody) {
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += char('a' + i % 7);
  const std::string z = gzipOf(plain);
  GzipDecoder d;
  std::string whole;
  ASSERT_FALSE(d.feed(z, whole));
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(whole, plain);

  // The same decoder is used again, so this also checks that reset() clears the member state.
  d.reset();
  std::string pieces;
  for (char c : z) ASSERT_FALSE(d.feed(std::string_view(&c, 1), pieces));
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(pieces, plain);
}

TEST(GzipDecoder, ConcatenatedMembers) {
  GzipDecoder d;
  std::string out;
  // The first member ends in the middle of the input; feed() must go on with the bytes left and
  // start a new member on them.
  ASSERT_FALSE(d.feed(gzipOf("first,") + gzipOf("second"), out));
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(out, "first,second");
}

TEST(GzipDecoder, EmptyBodyIsEmpty) {
  GzipDecoder d;
  std::string out;
  // With no input no member is begun, so finish() has nothing cut off to report.
  ASSERT_FALSE(d.feed("", out));
  EXPECT_FALSE(d.finish());
  EXPECT_TRUE(out.empty());
}

TEST(GzipDecoder, CorruptAndTruncatedFailAsReadErrors) {
  const std::string z = gzipOf("a DNS reply that is long enough to matter");
  {
    GzipDecoder d;
    std::string out;
    base::Error e = d.feed("not gzip at all", out);
    EXPECT_EQ(e.kind, base::ErrKind::read);
    EXPECT_EQ(e.text.rfind("gzip: ", 0), 0u) << e.text;
  }
  {
    std::string bad = z;
    bad[bad.size() - 6] ^= 0x55;  // inside the CRC-32 trailer (RFC 1952 2.3)
    GzipDecoder d;
    std::string out;
    EXPECT_EQ(d.feed(bad, out).kind, base::ErrKind::read);
  }
  {
    GzipDecoder d;
    std::string out;
    // The last four bytes are the length field of the trailer; without them the data and the CRC
    // still pass, so feed() reports nothing and only finish() can tell.
    ASSERT_FALSE(d.feed(std::string_view(z).substr(0, z.size() - 4), out));
    base::Error e = d.finish();
    EXPECT_EQ(e.kind, base::ErrKind::read);
  }
}

// Past `keep` the body is still inflated, so a broken trailer or a cut-off
// member fails as before; past `maxInflated` it fails at once, however
// little of it came compressed.
TEST(GzipDecoder, KeepsAPrefixAndBoundsTheInflating) {
  std::string plain(200000, '\0');
  for (std::size_t i = 0; i < plain.size(); i += 7) plain[i] = char('a' + i % 26);
  const std::string z = gzipOf(plain);
  struct Case {
    const char* name;
    std::string in;
    std::size_t maxInflated;
    bool feedFails, finishFails;
  };
  std::string badTrailer = z;
  badTrailer[badTrailer.size() - 6] ^= 0x55;
  // A failure in feed() sticks, so finish() fails too in those rows; the cut-off stream fails in
  // finish() alone.
  const Case cases[] = {
      {"whole", z, 300000, false, false},
      {"broken_crc_past_the_kept_bytes", badTrailer, 300000, true, true},
      {"cut_off", z.substr(0, z.size() - 4), 300000, false, true},
      {"decodes_past_the_bound", z, 150000, true, true},
  };
  for (const Case& c : cases) {
    GzipDecoder d(1000, c.maxInflated);
    std::string out;
    bool feedFailed = false;
    // In pieces, as a transport hands them over.
    for (std::size_t at = 0; at < c.in.size() && !feedFailed; at += 1500) {
      base::Error e = d.feed(std::string_view(c.in).substr(at, 1500), out);
      if (e) {
        feedFailed = true;
        EXPECT_EQ(e.kind, base::ErrKind::read) << c.name;
      }
    }
    EXPECT_EQ(feedFailed, c.feedFails) << c.name;
    EXPECT_EQ(bool(d.finish()), c.finishFails) << c.name;
    EXPECT_EQ(out, plain.substr(0, std::min<std::size_t>(out.size(), 1000))) << c.name;
    EXPECT_LE(out.size(), 1000u) << c.name;
    if (!c.feedFails) {
      EXPECT_EQ(out.size(), 1000u) << c.name;
    }
  }
  // A bomb: 64 MiB of zeros in about 64 KiB fails once the bound is passed.
  GzipDecoder d(65535, 256 * 1024);
  std::string out;
  // Output goes in steps of up to 4096 bytes: 65535 are kept, then 48 dropped steps reach 262143,
  // still within the bound of 262144, and the next makes 266239 and fails.
  base::Error e = d.feed(gzipOf(std::string(64 << 20, '\0')), out);
  EXPECT_NE(e.text.find("decoded body longer than 262144 bytes"), std::string::npos) << e.text;
  EXPECT_EQ(out.size(), 65535u);
}

}  // namespace
}  // namespace httpc
