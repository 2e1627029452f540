// The hosts file as the resolver reads it: the lines it takes, the hostile
// ones it skips, text fed in pieces, and the bounds on lines, addresses and
// bytes read. Also the IP literals the resolver and the hosts file accept.
#include "httpc/hosts.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

namespace httpc {
namespace {

// Gives the addresses as text, so a failed comparison prints them readably. Order and repeats are
// kept, so the expectations check both.
std::vector<std::string> texts(const Addresses& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

using Texts = std::vector<std::string>;

// The text is a std::string and not a char pointer because some rows hold NUL bytes and others are
// built from kHostsLineMax.
struct LineRow {
  const char* name;
  std::string text;
  Texts want;  // for cloud.test
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const LineRow& r, std::ostream* os) { *os << r.name; }

class HostsLines : public testing::TestWithParam<LineRow> {};

// Every row gets a fresh scan for the same name. The text goes in with one feed; finish must also
// account for a last line that has no newline.
TEST_P(HostsLines, ForCloudTest) {
  HostsScan scan("cloud.test");
  scan.feed(GetParam().text);
  EXPECT_EQ(texts(scan.finish()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostsLines,
    testing::Values(
        LineRow{"plain", "192.0.2.1 cloud.test\n", {"192.0.2.1"}},
        LineRow{"alias_after_canonical", "192.0.2.1 other.test cloud.test\n", {"192.0.2.1"}},
        LineRow{"tabs_and_crlf", "192.0.2.1\t\tCLOUD.Test\r\n", {"192.0.2.1"}},
        LineRow{"final_dot", "192.0.2.1 cloud.test.\n", {"192.0.2.1"}},
        LineRow{"no_final_newline", "192.0.2.1 cloud.test", {"192.0.2.1"}},
        LineRow{"ipv6", "2001:db8::1 cloud.test\n", {"2001:db8::1"}},
        LineRow{"mapped_ipv6_as_ipv4", "::ffff:192.0.2.9 cloud.test\n", {"192.0.2.9"}},
        LineRow{"every_line_in_order_once",
                "2001:db8::1 cloud.test\n192.0.2.1 cloud.test\n2001:db8::1 cloud.test\n", {"2001:db8::1", "192.0.2.1"}},
        LineRow{"bom_at_start", "\xEF\xBB\xBF" "192.0.2.1 cloud.test\n", {"192.0.2.1"}},
        LineRow{"comment_line", "# 192.0.2.1 cloud.test\n", {}},
        LineRow{"name_commented_out", "192.0.2.1 other.test # cloud.test\n", {}},
        LineRow{"comment_glued", "192.0.2.1 cloud.test#x\n", {"192.0.2.1"}},
        LineRow{"address_only", "192.0.2.1\n", {}},
        LineRow{"fields_swapped", "cloud.test 192.0.2.1\n", {}},
        LineRow{"octet_too_big", "300.0.2.1 cloud.test\n", {}},
        LineRow{"short_form", "127.1 cloud.test\n", {}},
        LineRow{"leading_zero", "010.0.0.1 cloud.test\n", {}},
        LineRow{"zone", "fe80::1%eth0 cloud.test\n", {}},
        LineRow{"with_port", "192.0.2.1:443 cloud.test\n", {}},
        LineRow{"bracketed", "[2001:db8::1] cloud.test\n", {}},
        LineRow{"glued", "192.0.2.1cloud.test\n", {}},
        LineRow{"longer_name", "192.0.2.1 xcloud.test cloud.test.evil\n", {}},
        LineRow{"nul_in_name", std::string("192.0.2.1 cloud.test\0x\n", 23), {}},
        LineRow{"nul_line_then_good", std::string("\0\0\0\n192.0.2.2 cloud.test\n", 25), {"192.0.2.2"}},
        LineRow{"bom_not_at_start", "\n\xEF\xBB\xBF" "192.0.2.1 cloud.test\n", {}},
        LineRow{"overlong_line_skipped_next_taken",
                "192.0.2.1 " + std::string(kHostsLineMax, 'a') + " cloud.test\n192.0.2.2 cloud.test\n", {"192.0.2.2"}},
        LineRow{"line_at_the_bound_taken",
                "192.0.2.1 cloud.test " + std::string(kHostsLineMax - 21, 'a') + "\n", {"192.0.2.1"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The result must not depend on where the pieces are cut, even inside the byte order mark, a CRLF,
// an address or a name.
TEST(HostsScan, TextFedOneByteAtATimeGivesTheSame) {
  // The filler line is ten bytes over the bound: it must be dropped across many feeds, and the
  // line after it, which has no newline, must still count.
  const std::string text = "\xEF\xBB\xBF# hosts\r\n192.0.2.1 other\r\n192.0.2.7\tcloud.test # x\r\n" +
                           std::string(kHostsLineMax + 10, 'z') + "\n2001:db8::7 cloud.test";
  HostsScan whole("cloud.test");
  whole.feed(text);
  HostsScan bytes("cloud.test");
  // The view points at the loop's own copy of the character, so it is valid only during this call.
  for (char c : text) bytes.feed(std::string_view(&c, 1));
  const Texts want{"192.0.2.7", "2001:db8::7"};
  EXPECT_EQ(texts(whole.finish()), want);
  EXPECT_EQ(texts(bytes.finish()), want);
}

TEST(HostsScan, AtMostTheAddressesKeptPerName) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "192.0.2." + std::to_string(i) + " cloud.test\n";
  HostsScan scan("CLOUD.TEST.");
  scan.feed(text);
  const Addresses got = scan.finish();
  // This must be an ASSERT: front() on an empty list would be undefined.
  ASSERT_EQ(got.size(), kMaxAddressesPerName);
  EXPECT_EQ(got.front().to_string(), "192.0.2.0");
}

class HostsFile : public testing::Test {
 protected:
  // Set while the fixture is built for the running test, so the test's name is part of the file
  // name and the tests of this fixture do not share a file.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("brelvane-hosts-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
                                "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
  // For a file that does not exist, remove returns false without throwing, so a test that wrote
  // nothing ends cleanly too.
  void TearDown() override { std::filesystem::remove(path); }
  // Replaces the whole file. Binary mode keeps each newline one byte, so the file is as long as
  // the text, and the stream closes on return, so a read that follows sees everything.
  void write(const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
};

TEST_F(HostsFile, ReadsEntriesUpToTheBound) {
  write("# a file of comments\n192.0.2.1 cloud.test\n");
  EXPECT_EQ(texts(readHostsFile(path.native(), "cloud.test")), Texts{"192.0.2.1"});
  // An entry past kHostsBytesRead bytes is not read.
  std::string big;
  // A filler line is 1003 bytes. The loop ends only when the filler alone has reached
  // kHostsBytesRead, so an entry placed after it starts past the bound.
  const std::string filler = "# " + std::string(1000, '-') + "\n";
  while (big.size() < kHostsBytesRead) big += filler;
  write("192.0.2.1 early.test\n" + big + "192.0.2.2 cloud.test\n");
  // This shows that the file was opened and read, so the empty result for the late entry comes
  // from the bound.
  EXPECT_EQ(texts(readHostsFile(path.native(), "early.test")), Texts{"192.0.2.1"});
  EXPECT_TRUE(readHostsFile(path.native(), "cloud.test").empty());
}

// Nothing is written here, so the path names no file. An empty path must likewise give an empty
// list, not an error.
TEST_F(HostsFile, MissingFileGivesNone) {
  EXPECT_TRUE(readHostsFile(path.native(), "cloud.test").empty());
  EXPECT_TRUE(readHostsFile({}, "cloud.test").empty());
}

struct LiteralRow {
  const char* name;
  const char* text;
  const char* want;  // nullptr: not an address
};

void PrintTo(const LiteralRow& r, std::ostream* os) { *os << r.name; }

class Literal : public testing::TestWithParam<LiteralRow> {};

TEST_P(Literal, Parses) {
  const auto got = parseIpLiteral(GetParam().text);
  // The message of the first branch is evaluated only if the check fails, which is just when got
  // holds an address to print. The other branch asserts before it dereferences got.
  if (!GetParam().want) {
    EXPECT_FALSE(got) << got->to_string();
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Literal,
                         testing::Values(LiteralRow{"v4", "192.0.2.1", "192.0.2.1"},
                                         LiteralRow{"v4_zero", "0.0.0.0", "0.0.0.0"},
                                         LiteralRow{"v4_max", "255.255.255.255", "255.255.255.255"},
                                         LiteralRow{"v6", "2001:DB8::1", "2001:db8::1"},
                                         LiteralRow{"v6_loopback", "::1", "::1"},
                                         LiteralRow{"v6_embedded_v4", "64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
                                         LiteralRow{"v4_mapped", "::ffff:127.0.0.1", "127.0.0.1"},
                                         LiteralRow{"name", "cloud.test", nullptr},
                                         LiteralRow{"empty", "", nullptr},
                                         LiteralRow{"three_parts", "192.0.2", nullptr},
                                         LiteralRow{"five_parts", "192.0.2.1.5", nullptr},
                                         LiteralRow{"trailing_dot", "192.0.2.1.", nullptr},
                                         LiteralRow{"hex_part", "0x7f.0.0.1", nullptr},
                                         LiteralRow{"four_digits", "1922.0.2.1", nullptr},
                                         LiteralRow{"sign", "+1.0.2.1", nullptr},
                                         LiteralRow{"v4_port", "192.0.2.1:53", nullptr},
                                         LiteralRow{"v6_two_gaps", "1::2::3", nullptr},
                                         LiteralRow{"v6_zone", "fe80::1%1", nullptr},
                                         LiteralRow{"v6_brackets", "[::1]", nullptr},
                                         LiteralRow{"v6_bracket_port", "[::1]:53", nullptr}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace httpc
