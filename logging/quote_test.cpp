/*
 * Puts the escaper through fixed rows, position sweeps and bulk input, and judges its output in
 * two independent ways: a small UTF-8 checker written here, and decoding the quoted form back to
 * the input. The rows pin the exact text of the quoted and printable forms, while the bulk test
 * asks only that output is fit for the console and that the quoted form loses nothing. The last
 * test covers the decoder's refusals, since the round trips lean on it.
 */
#include "logging/quote.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

namespace logging {
namespace {

// Whether s is UTF-8 (RFC 3629) holding no C0 control, no DEL and no C1
// control: what the console may receive. Written apart from the escaper's
// own decoder.
bool consoleSafe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() - i < std::size_t(n)) return false;
    // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9 gives
    // 3, then 3 << 6 | 0x29 = 0xE9.
    std::uint32_t r = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = r << 6 | (d & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, so it is refused as overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) || (r >= 0x80 && r <= 0x9F)) return false;
    i += std::size_t(n);
  }
  return true;
}

struct Row {
  const char* name;
  std::string in;
  std::string quoted;     // what Go's strconv.Quote writes
  std::string printable;  // appendPrintable, one line
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// fields, which hold raw control bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Escape : public testing::TestWithParam<Row> {};

TEST_P(Escape, AsGoQuotes) {
  const Row& r = GetParam();
  EXPECT_EQ(quote(r.in), r.quoted);
  // Text already in the string must survive, because appendPrintable appends and does not assign.
  std::string p = "keep:";
  appendPrintable(p, r.in);
  EXPECT_EQ(p, "keep:" + r.printable);
  EXPECT_TRUE(consoleSafe(r.quoted));
  std::string back;
  ASSERT_TRUE(unquote(r.quoted, back));
  EXPECT_EQ(back, r.in);
  // Printable text is its own escape, and only that is.
  std::string again;
  appendPrintable(again, r.printable);
  EXPECT_EQ(again, r.printable);
  EXPECT_EQ(printableUpTo(r.in) == r.in.size(), r.printable == r.in);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Escape,
    testing::Values(
        Row{"empty", "", "\"\"", ""},
        Row{"plain_ascii", "Post https://h/x?a=1 ~!", "\"Post https://h/x?a=1 ~!\"", "Post https://h/x?a=1 ~!"},
        Row{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        Row{"short_escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", "\\a\\b\\f\\n\\r\\t\\v"},
        Row{"other_controls_and_del", std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\x00\\x01\\x1b\\x1f\\x7f\"",
            "\\x00\\x01\\x1b\\x1f\\x7f"},
        Row{"forged_line", "x\r2099/01/01 00:00:00 [OK] forged.", "\"x\\r2099/01/01 00:00:00 [OK] forged.\"",
            "x\\r2099/01/01 00:00:00 [OK] forged."},
        Row{"terminal_title_and_clear_line", "\x1b]0;pwned\x07\x1b[2K", "\"\\x1b]0;pwned\\a\\x1b[2K\"",
            "\\x1b]0;pwned\\a\\x1b[2K"},
        Row{"printable_unicode_kept", "Proteção 🛡️ ü\xEF\xBF\xBD", "\"Proteção 🛡️ ü\xEF\xBF\xBD\"",
            "Proteção 🛡️ ü\xEF\xBF\xBD"},
        Row{"c1_controls", "\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\"\\u0080\\u0085\\u009b\\u009f\"",
            "\\u0080\\u0085\\u009b\\u009f"},
        Row{"format_and_separators", "\xC2\xA0\xE2\x80\x8B\xE2\x80\xAE\xE2\x80\xA8\xE2\x81\xA6",
            "\"\\u00a0\\u200b\\u202e\\u2028\\u2066\"", "\\u00a0\\u200b\\u202e\\u2028\\u2066"},
        Row{"private_and_unassigned", "\xEE\x80\x80\xF4\x8F\xBF\xBF\xF0\x9F\xAF\xBF",
            "\"\\ue000\\U0010ffff\\U0001fbff\"", "\\ue000\\U0010ffff\\U0001fbff"},
        Row{"invalid_bytes", "\xFF\xFE\x80", "\"\\xff\\xfe\\x80\"", "\\xff\\xfe\\x80"},
        Row{"lead_byte_without_continuation", "\xC3" "A\xE2\x82", "\"\\xc3A\\xe2\\x82\"", "\\xc3A\\xe2\\x82"},
        Row{"overlong_and_surrogate", "\xC0\x80\xE0\x80\xAF\xED\xA0\x80",
            "\"\\xc0\\x80\\xe0\\x80\\xaf\\xed\\xa0\\x80\"", "\\xc0\\x80\\xe0\\x80\\xaf\\xed\\xa0\\x80"},
        Row{"beyond_unicode", "\xF4\x90\x80\x80\xF8", "\"\\xf4\\x90\\x80\\x80\\xf8\"", "\\xf4\\x90\\x80\\x80\\xf8"},
        // Past the eight-byte scan: the byte after a clean word is looked at.
        Row{"special_after_a_clean_word", "abcdefgh\x1b" "ijklmnop\"", "\"abcdefgh\\x1bijklmnop\\\"\"",
            "abcdefgh\\x1bijklmnop\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Escape, LinesLayoutKeepsLineFeedsAndTabs) {
  std::string out;
  appendPrintable(out, "  -listen string\n    \tEndereço\r\x1b\n", Layout::lines);
  EXPECT_EQ(out, "  -listen string\n    \tEndereço\\r\\x1b\n");
  // With line feeds and tabs kept, the scan runs through all 4 bytes; in the default layout it
  // stops at the line feed, index 1.
  EXPECT_EQ(printableUpTo("a\n\tb", 0, Layout::lines), 4u);
  EXPECT_EQ(printableUpTo("a\n\tb"), 1u);
}

TEST(Escape, PrintableUpToFindsTheFirstByteAtEveryPosition) {
  const std::string clean(24, 'x');
  for (const char bad : {'\0', '\n', '\x1f', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < clean.size(); ++at) {
      std::string s = clean;
      s[at] = bad;
      EXPECT_EQ(printableUpTo(s), at) << int(bad) << " at " << at;
      // Starting just past the bad byte must not find it again. With SSE2, at = 9 starts at 10
      // with 14 bytes left, so the final 16-byte block begins at byte 8 and covers the bad byte;
      // shifting its flags right by 2 drops it.
      EXPECT_EQ(printableUpTo(s, at + 1), s.size()) << int(bad) << " at " << at;
    }
  }
  // '"' and '\' are printable; only a quoted text escapes them.
  EXPECT_EQ(printableUpTo("0123456789\"\\"), 12u);
}

// Every byte and every pair of bytes, and random texts: always safe for
// the console, always decoded back to the input.
TEST(Escape, AnyBytesComeOutSafeAndDecodeBack) {
  // A failed ASSERT leaves only this lambda, so the loops carry on with the next input.
  auto check = [](const std::string& s) {
    const std::string q = quote(s);
    std::string back;
    ASSERT_TRUE(consoleSafe(q)) << q;
    ASSERT_TRUE(unquote(q, back)) << q;
    ASSERT_EQ(back, s) << q;
    std::string p;
    appendPrintable(p, s);
    ASSERT_TRUE(consoleSafe(p)) << p;
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, char(a)));
    // Braces make a two-character string; parentheses would mean a count and a fill character.
    for (int b = 0; b < 256; ++b) check(std::string{char(a), char(b)});
  }
  std::mt19937 rng(20240105);
  std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
  for (int n = 0; n < 20000; ++n) {
    std::string s(std::size_t(len(rng)), '\0');
    // About half the bytes are drawn from the full range and the rest forced to 0x80 or above, so
    // multi-byte sequences, whole and broken, turn up often: 0x29 becomes 0xA9, or 0xE9 when bit
    // 0x40 is drawn.
    for (char& c : s) c = char(byte(rng) < 128 ? byte(rng) : (byte(rng) & 0x3F) | 0x80 | (byte(rng) & 0x40));
    check(s);
  }
}

TEST(Unquote, RejectsWhatQuoteNeverWrites) {
  for (const char* bad : {"", "\"", "abc", "\"abc", "\"a\"b\"", "\"\\\"", "\"\\q\"", "\"\\x4\"", "\"\\xzz\"",
                          "\"\\u12\"", "\"\\ud800\"", "\"\\U00110000\""}) {
    // Fresh for each case, as unquote appends and may have written part of the text before it
    // returns false.
    std::string out;
    EXPECT_FALSE(unquote(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace logging
