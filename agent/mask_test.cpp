#include "agent/mask.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace agent {

void PrintTo(const Secret& s, std::ostream* os) { *os << s.form << " -> " << s.replacement; }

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

// The URL quoted by an error text, or a cause kept printable: the token's
// bytes are escaped there, and still go. A short token too, which the
// logger does not know.
TEST(MaskSecrets, EscapedForms) {
  const std::string token = "ab\"c\\d\x01";
  const std::string masked = maskToken(token);
  EXPECT_EQ(maskSecrets("Post \"https://h/dns-query/ab\\\"c\\\\d\\x01\": x", token),
            "Post \"https://h/dns-query/" + masked + "\": x");
  EXPECT_EQ(maskSecrets("cause ab\"c\\d\\x01 and raw ab\"c\\d\x01", token), "cause " + masked + " and raw " + masked);
  EXPECT_EQ(maskSecrets("lower %c3%a7 ok", "\xc3\xa7"), "lower ... ok");
}

TEST(MaskSecrets, LeavesOtherTextAlone) {
  EXPECT_EQ(maskSecrets("HTTP status 503", "tok-0123456789abcdef"), "HTTP status 503");
}

TEST(TokenForms, NoDuplicatesForPlainTokens) {
  EXPECT_EQ(tokenForms("abcdef0123456789"), std::vector<std::string>{"abcdef0123456789"});
}

struct SecretsRow {
  const char* name;
  std::string serverURL;
  std::string token;
  std::vector<Secret> want;
};

void PrintTo(const SecretsRow& r, std::ostream* os) { *os << r.name; }


class LogSecrets : public testing::TestWithParam<SecretsRow> {};

TEST_P(LogSecrets, Forms) { EXPECT_EQ(logSecrets(GetParam().serverURL, GetParam().token), GetParam().want); }

const std::string kTok = "tok-0123456789abcdef-XYZ";
const Secret kTokSecret{kTok, "tok-01...-XYZ"};

INSTANTIATE_TEST_SUITE_P(
    Rows, LogSecrets,
    testing::Values(
        SecretsRow{"token_only", "https://h", kTok, {kTokSecret}},
        SecretsRow{"short_token_left_to_the_fallback_line", "https://h", "abcdefwxyz", {}},
        // user:hunter2-secret
        SecretsRow{"password",
                   "https://user:hunter2-secret@h:8443/base",
                   kTok,
                   {{"user:hunter2-secret", "user:***"},
                    {"dXNlcjpodW50ZXIyLXNlY3JldA==", "***"},
                    {"hunter2-secret", "***"},
                    kTokSecret}},
        // us@er:p"ss\w0rd as the URL escapes it, and decoded.
        SecretsRow{"escaped_password",
                   "http://us%40er:p%22ss%5Cw0rd@127.0.0.1:1",
                   kTok,
                   {{"us%40er:p%22ss%5Cw0rd", "us%40er:***"},
                    {"us@er:p\"ss\\w0rd", "us@er:***"},
                    {"dXNAZXI6cCJzc1x3MHJk", "***"},
                    {"p%22ss%5Cw0rd", "***"},
                    {"p\"ss\\w0rd", "***"},
                    kTokSecret}},
        // The short password alone would match ordinary text; the pair and
        // the base64 are long enough.
        SecretsRow{"short_password", "https://user:pw@h", kTok,
                   {{"user:pw", "user:***"}, {"dXNlcjpwdw==", "***"}, kTokSecret}},
        SecretsRow{"no_password", "https://user@h", kTok, {kTokSecret}},
        // The parser cannot find it (an unescaped "/"), nothing is sent, and
        // the display form masks all of the user information.
        SecretsRow{"password_the_parser_cannot_find",
                   "https://user:hunter2/pass@h",
                   kTok,
                   {{"user:hunter2/pass", "user:***"}, {"hunter2/pass", "***"}, kTokSecret}},
        SecretsRow{"no_slashes", "user:hunter2x@h", kTok,
                   {{"user:hunter2x", "user:***"}, {"hunter2x", "***"}, kTokSecret}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agent
