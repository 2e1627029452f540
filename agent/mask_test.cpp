#include "agent/mask.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace agent {
namespace {

struct MaskRow {
  const char* name;
  const char* token;
  const char* want;
};

void PrintTo(const MaskRow& r, std::ostream* os) { *os << r.name; }

class Mask : public testing::TestWithParam<MaskRow> {};
TEST_P(Mask, Token) { EXPECT_EQ(maskToken(GetParam().token), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Rows, Mask,
                         testing::Values(MaskRow{"eleven_bytes_hide_the_middle", "abcdefXwxyz", "abcdef...wxyz"},
                                         MaskRow{"long", "tok-0123456789abcdef-XYZ", "tok-01...-XYZ"},
                                         MaskRow{"ten_bytes_show_nothing", "abcdefwxyz", "..."},
                                         MaskRow{"one_byte", "a", "..."},
                                         MaskRow{"empty", "", "..."},
                                         // Bytes, not characters, and never part of a character.
                                         MaskRow{"bytes_not_chars", "\xc3\xa7\xc3\xa7\xc3\xa7zzzzzz", "\xc3\xa7\xc3\xa7\xc3\xa7...zzzz"},
                                         MaskRow{"head_ends_inside_a_char", "abcde\xc3\xa9XYZWVU", "abcde...ZWVU"},
                                         MaskRow{"two_byte_chars", "\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8",
                                                 "\xce\xb1\xce\xb2\xce\xb3...\xce\xb7\xce\xb8"},
                                         MaskRow{"tail_begins_inside_a_char", "abcdefghij\xce\xb1\xc3\xa9z", "abcdef...\xc3\xa9z"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MaskSecrets, EveryOccurrenceInEveryForm) {
  const std::string token = "sec ret/\xc3\xa7?k=v";
  // As typed, as a URL writes it, and fully escaped in either hex case.
  const std::string text = "Post \"https://h/dns-query/sec%20ret/%C3%A7?k=v\": a; sec ret/\xc3\xa7?k=v; "
                           "sec%20ret%2F%c3%a7%3Fk%3Dv and sec%20ret%2F%C3%A7%3Fk%3Dv";
  const std::string out = maskSecrets(text, token);
  for (const std::string& form : tokenForms(token)) EXPECT_EQ(out.find(form), std::string::npos) << form;
  const std::string masked = maskToken(token);
  EXPECT_EQ(masked, "sec re...?k=v");
  EXPECT_EQ(out, "Post \"https://h/dns-query/" + masked + "\": a; " + masked + "; " + masked + " and " + masked);
}

TEST(MaskSecrets, LeavesOtherTextAlone) {
  EXPECT_EQ(maskSecrets("HTTP status 503", "tok-0123456789abcdef"), "HTTP status 503");
}

TEST(TokenForms, NoDuplicatesForPlainTokens) {
  EXPECT_EQ(tokenForms("abcdef0123456789"), std::vector<std::string>{"abcdef0123456789"});
}

}  // namespace
}  // namespace agent
