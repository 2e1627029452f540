/*
 * Checks the option parser and its help listing through the public calls define, parse and listing
 * alone. Tables of rows drive two parameterised suites, one for command lines and one for the
 * quoting of default values; single tests cover what a row cannot express, such as where a value
 * stood or how entries are sorted. Most tests start from a FlagSet with the agent's four options,
 * whose order of definition fixes the index of every expected value and source.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {
namespace {

using Words = std::vector<std::string_view>;
using Texts = std::vector<std::string>;

// The usage texts repeat those in cmd/agent/main.cpp as copies, so a change made there does not
// reach these tests by itself.
const std::string kServerUsage =
    "URL do servidor Brelvane na nuvem (ex: https://dns.empresa.com.br)";
const std::string kTokenUsage =
    "Token de autenticação do endpoint corporativo cadastrado no painel";
const std::string kListenUsage = "Endereço local para escutar consultas DNS";
const std::string kFallbackUsage = "Servidor DNS de contingência caso a nuvem esteja inatingível";

// The agent's four options, in the agent's order of definition.
FlagSet agentFlags() {
  // The order of these calls is part of the expectations: server is 0, token 1, listen 2 and
  // fallback 3, both in Parsed::values and in ValueSource::option.
  FlagSet f;
  f.define("server", "", kServerUsage);
  f.define("token", "", kTokenUsage);
  f.define("listen", "127.0.0.1:53", kListenUsage);
  f.define("fallback", "1.1.1.1:53", kFallbackUsage);
  return f;
}

const Texts kDefaults = {"", "", "127.0.0.1:53", "1.1.1.1:53"};

struct ParseRow {
  // Ends up in the test's name through the lambda of the instantiation, so it must be unique among
  // the rows and hold only letters, digits and underscores.
  const char* name;
  // Views into string literals, which live as long as the program, so copying a row leaves none
  // dangling.
  Words args;
  Outcome outcome;
  std::string message;  // for error rows
  Texts values;         // server, token, listen, fallback; for ok rows
  Texts rest;           // for ok rows
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseRow& r, std::ostream* os) { *os << r.name; }

// Its rows run as Rows/Parse, while the plain TEST(Parse, ...) cases below form a suite called
// Parse; the filter Parse.* therefore selects only the latter.
class Parse : public testing::TestWithParam<ParseRow> {};

TEST_P(Parse, CommandLine) {
  const ParseRow& row = GetParam();
  // The FlagSet is a temporary that dies at the end of this statement; got stays valid because
  // Parsed owns copies of its strings.
  const Parsed got = agentFlags().parse(row.args);
  EXPECT_EQ(got.outcome, row.outcome);
  // Compared for every outcome, so an ok or help row also demands an empty message.
  EXPECT_EQ(got.message, row.message);
  if (row.outcome == Outcome::ok) {
    EXPECT_EQ(got.values, row.values);
    EXPECT_EQ(got.rest, row.rest);
  }
}

Texts with(std::string server, std::string token, std::string listen = "127.0.0.1:53",
           std::string fallback = "1.1.1.1:53") {
  return {std::move(server), std::move(token), std::move(listen), std::move(fallback)};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, Parse, testing::Values(
    ParseRow{"no_args", {}, Outcome::ok, "", kDefaults, {}},
    ParseRow{"all_four", {"-server", "https://a", "-token", "t", "-listen", "[::1]:5353",
                          "-fallback", "9.9.9.9:53"},
             Outcome::ok, "", with("https://a", "t", "[::1]:5353", "9.9.9.9:53"), {}},
    ParseRow{"double_hyphen_forms", {"--server=https://a", "--token", "t"},
             Outcome::ok, "", with("https://a", "t"), {}},
    ParseRow{"empty_attached_value_takes_no_word", {"-server=", "x"},
             Outcome::ok, "", kDefaults, {"x"}},
    ParseRow{"blanks_kept_as_typed", {"-token", "   ", "-server= a b "},
             Outcome::ok, "", with(" a b ", "   "), {}},
    ParseRow{"empty_listen", {"-listen="}, Outcome::ok, "", with("", "", ""), {}},
    ParseRow{"value_is_next_word_even_with_hyphen", {"-server", "-token", "abc"},
             Outcome::ok, "", with("-token", ""), {"abc"}},
    ParseRow{"value_may_be_dashdash", {"-token", "--"}, Outcome::ok, "", with("", "--"), {}},
    ParseRow{"non_option_ends_options", {"x", "-server", "s", "-token", "t"},
             Outcome::ok, "", kDefaults, {"x", "-server", "s", "-token", "t"}},
    ParseRow{"lone_hyphen_ends_options", {"-", "-server", "s"},
             Outcome::ok, "", kDefaults, {"-", "-server", "s"}},
    ParseRow{"empty_word_ends_options", {"", "-server", "s"},
             Outcome::ok, "", kDefaults, {"", "-server", "s"}},
    ParseRow{"dashdash_consumed", {"--", "-server", "s"},
             Outcome::ok, "", kDefaults, {"-server", "s"}},
    ParseRow{"dashdash_after_options", {"-token", "t", "--", "-x"},
             Outcome::ok, "", with("", "t"), {"-x"}},
    ParseRow{"only_first_equals_splits", {"-server=a=b"}, Outcome::ok, "", with("a=b", ""), {}},
    ParseRow{"last_occurrence_wins", {"-server=a=b", "-server", "c"},
             Outcome::ok, "", with("c", ""), {}},
    ParseRow{"h", {"-h"}, Outcome::help, "", {}, {}},
    ParseRow{"help", {"-help"}, Outcome::help, "", {}, {}},
    ParseRow{"dashdash_help", {"--help"}, Outcome::help, "", {}, {}},
    ParseRow{"help_with_value", {"-help=yes"}, Outcome::help, "", {}, {}},
    ParseRow{"h_with_empty_value", {"-h="}, Outcome::help, "", {}, {}},
    ParseRow{"help_after_valid_options", {"-server", "s", "-token=t", "-h", "ignored"},
             Outcome::help, "", {}, {}},
    ParseRow{"help_not_seen_after_end_of_options", {"x", "-h"},
             Outcome::ok, "", kDefaults, {"x", "-h"}},
    ParseRow{"help_as_value_is_a_value", {"-token", "-h"}, Outcome::ok, "", with("", "-h"), {}},
    ParseRow{"undefined", {"-x"}, Outcome::error, "flag provided but not defined: -x", {}, {}},
    ParseRow{"case_matters", {"-Server", "s"},
             Outcome::error, "flag provided but not defined: -Server", {}, {}},
    ParseRow{"undefined_with_value_names_only_the_name", {"--nope=1"},
             Outcome::error, "flag provided but not defined: -nope", {}, {}},
    ParseRow{"help_prefix_is_not_help", {"-helpme"},
             Outcome::error, "flag provided but not defined: -helpme", {}, {}},
    ParseRow{"error_before_help_wins", {"-x", "-h"},
             Outcome::error, "flag provided but not defined: -x", {}, {}},
    ParseRow{"missing_value", {"-server", "s", "-token"},
             Outcome::error, "flag needs an argument: -token", {}, {}},
    ParseRow{"missing_value_double_hyphen", {"--listen"},
             Outcome::error, "flag needs an argument: -listen", {}, {}},
    ParseRow{"triple_hyphen", {"---server=x"},
             Outcome::error, "bad flag syntax: ---server=x", {}, {}},
    ParseRow{"hyphen_equals", {"-=x"}, Outcome::error, "bad flag syntax: -=x", {}, {}},
    ParseRow{"dashdash_equals", {"--="}, Outcome::error, "bad flag syntax: --=", {}, {}},
    ParseRow{"bad_syntax_stops_before_later_words", {"-token", "t", "---", "-h"},
             Outcome::error, "bad flag syntax: ---", {}, {}}),
  [](const auto& i) { return std::string(i.param.name); });
// clang-format on

TEST(Parse, DefinedHelpIsAnOrdinaryOption) {
  FlagSet f;
  // Only "h" is defined. The built-in help names are tried after the lookup among the options
  // fails, so "-h" now takes a value while "-help" still falls through to the help request.
  f.define("h", "", "host");
  const Words args = {"-h", "x", "-help"};
  const Parsed got = f.parse(args);
  EXPECT_EQ(got.outcome, Outcome::help);  // "-h x" set the option; "-help" is still a request
  // A second parse is needed because a help result is a fresh Parsed without values: the "x" read
  // before "-help" is not in it.
  const Words onlyH = {"-h", "x"};
  const Parsed set = f.parse(onlyH);
  ASSERT_EQ(set.outcome, Outcome::ok);
  EXPECT_EQ(set.values, Texts{"x"});
}

// The agent blanks the token where it stood on the command line: every
// occurrence is found, in both forms, and the offset points at the value.
TEST(Parse, SourcesNameEveryValueWhereItStood) {
  const Words args = {"-token", "first", "--server=https://x", "-token=second", "-listen=", "rest"};
  const Parsed got = agentFlags().parse(args);
  ASSERT_EQ(got.outcome, Outcome::ok);
  const std::vector<ValueSource> want = {{1, 1, 0}, {0, 2, 9}, {1, 3, 7}, {2, 4, 8}};
  EXPECT_EQ(got.sources, want);
  const Words read = {"first", "https://x", "second", ""};
  for (std::size_t k = 0; k < want.size(); ++k) {
    // For "-listen=" the offset 8 equals the word's length, which substr accepts and answers with
    // an empty view.
    EXPECT_EQ(args[got.sources[k].word].substr(got.sources[k].offset), read[k]) << k;
  }
  // values keeps one text per option, whereas sources lists both occurrences of the token.
  EXPECT_EQ(got.values[1], "second");  // the last one wins
}

TEST(Listing, AgentOptionsByteForByte) {
  // Sorted by name, not in definition order. The server and token entries have no default clause
  // because their defaults are empty.
  const Texts want = {
      "  -fallback string\n    \t" + kFallbackUsage + " (default \"1.1.1.1:53\")\n",
      "  -listen string\n    \t" + kListenUsage + " (default \"127.0.0.1:53\")\n",
      "  -server string\n    \t" + kServerUsage + "\n",
      "  -token string\n    \t" + kTokenUsage + "\n",
  };
  EXPECT_EQ(agentFlags().listing(), want);
}

TEST(Listing, SortsByBytesNotByDefinitionOrCase) {
  FlagSet f;
  f.define("b", "", "u");
  // Its first byte is 0xC3, which would be negative as a signed char and sort before "B" (0x42);
  // the comparison must be on unsigned bytes.
  f.define("\xc3\xa9", "", "u");  // é sorts after every ASCII name
  f.define("B", "", "u");
  f.define("a", "", "u");
  const Texts got = f.listing();
  ASSERT_EQ(got.size(), 4u);
  // The blank after the name is included so that a longer name starting with the same letter would
  // not match.
  EXPECT_EQ(got[0].substr(0, 5), "  -B ");
  EXPECT_EQ(got[1].substr(0, 5), "  -a ");
  EXPECT_EQ(got[2].substr(0, 5), "  -b ");
  // Six bytes here, since é takes two in UTF-8.
  EXPECT_EQ(got[3].substr(0, 6), "  -\xc3\xa9 ");
}

struct QuoteRow {
  const char* name;
  // A std::string, not a char pointer, so that the row with a zero byte keeps its full length of
  // 4.
  std::string value;
  std::string quoted;
};

void PrintTo(const QuoteRow& r, std::ostream* os) { *os << r.name; }

class Quote : public testing::TestWithParam<QuoteRow> {};

// The quoting function is local to flags.cpp, so it is reached through the default shown in a
// listing. A row needs a non-empty value, as an empty default prints no clause at all.
TEST_P(Quote, DefaultInListing) {
  FlagSet f;
  f.define("o", GetParam().value, "u");
  EXPECT_EQ(f.listing(), Texts{"  -o string\n    \tu (default " + GetParam().quoted + ")\n"});
}

// Invalid sequences are escaped one byte at a time, since a failed decode advances by 1. The bytes
// ED A0 80 decode to the surrogate U+D800 and F4 90 80 80 to 0x110000, so both are rejected. EF BF
// BD is a valid U+FFFD and stays as it is, which shows that this character is not mistaken for a
// decoding failure.
INSTANTIATE_TEST_SUITE_P(
    Rows, Quote,
    testing::Values(QuoteRow{"plain", "1.1.1.1:53", R"("1.1.1.1:53")"},
                    QuoteRow{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                    QuoteRow{"letter_escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteRow{"other_controls", std::string("\x00\x01\x1f\x7f", 4),
                             R"("\x00\x01\x1f\x7f")"},
                    QuoteRow{"printable_utf8_kept", "ção 🛡️ \xef\xbf\xbd",
                             "\"ção 🛡️ \xef\xbf\xbd\""},
                    QuoteRow{"c1_control", "\xc2\x85", R"("\u0085")"},
                    QuoteRow{"no_break_space", "\xc2\xa0", R"("\u00a0")"},
                    QuoteRow{"byte_order_mark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteRow{"line_separator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteRow{"private_plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
                    QuoteRow{"invalid_byte", "a\xff-", R"("a\xff-")"},
                    QuoteRow{"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteRow{"truncated_sequence", "\xe2\x82", R"("\xe2\x82")"},
                    QuoteRow{"encoded_surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteRow{"above_max", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace cli
