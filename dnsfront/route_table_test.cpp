/*
 * Checks canonical names row by row, then the suffix walk through a fixture that starts each test
 * with an empty table. The fixture registers handlers that do nothing and recognises a lookup's
 * result by the address of the stored handler, so none of them is ever run. Routes added halfway
 * through a test change only the expectations after them.
 */
#include "dnsfront/route_table.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace dnsfront {
namespace {

struct CanonRow {
  const char* name;
  const char* in;
  const char* want;
};

// GoogleTest calls this for a failing row, which then shows its name instead of raw bytes.
void PrintTo(const CanonRow& r, std::ostream* os) { *os << r.name; }

class Canonical : public testing::TestWithParam<CanonRow> {};
TEST_P(Canonical, Name) { EXPECT_EQ(canonicalName(GetParam().in), GetParam().want); }
// After C++ unescaping, two backslashes before the dot leave it a real final dot and nothing is
// added; one or three make it a label byte, so another dot follows.
INSTANTIATE_TEST_SUITE_P(Rows, Canonical,
                         testing::Values(CanonRow{"lowers_ascii_only", "WwW.Exa\\200MPLE.", "www.exa\\200mple."},
                                         CanonRow{"adds_final_dot", "example.com", "example.com."},
                                         CanonRow{"root_stays", ".", "."},
                                         CanonRow{"empty_is_root", "", "."},
                                         CanonRow{"escaped_final_dot", "a\\.", "a\\.."},
                                         CanonRow{"escaped_backslash_then_dot", "a\\\\.", "a\\\\."},
                                         CanonRow{"three_backslashes", "a\\\\\\.", "a\\\\\\.."}),
                         [](const auto& i) { return std::string(i.param.name); });

// Handlers tagged by the pattern they were registered for.
class RouteTableTest : public testing::Test {
 protected:
  void add(const std::string& p) {
    // An Error converts to true on failure, hence ASSERT_FALSE for a successful add.
    ASSERT_FALSE(table.add(p, [p](ReplyWriter&, const dns::Message&) -> asio::awaitable<void> { co_return; }));
    tags[p] = p;
  }
  // Turns a handler back into its pattern by looking up each registered pattern and comparing
  // addresses. That second lookup uses type A because DS would walk on to a parent's handler.
  std::string which(std::string_view name, std::uint16_t t = dns::type::A) {
    const Handler* h = table.lookup(name, t);
    if (!h) return "none";
    for (const auto& [p, _] : tags) {
      if (table.lookup(p, dns::type::A) == h) return p;
    }
    return "?";
  }
  RouteTable table;
  std::map<std::string, std::string> tags;
};

TEST_F(RouteTableTest, EmptyTableAndEmptyPattern) {
  EXPECT_EQ(table.lookup("example.com.", dns::type::A), nullptr);
  EXPECT_TRUE(table.add("", nullptr));
}

TEST_F(RouteTableTest, LongestSuffixOnLabelBoundaries) {
  add("example.com.");
  add("b.example.com");
  EXPECT_EQ(which("A.B.Example.COM."), "b.example.com");
  EXPECT_EQ(which("x.example.com"), "example.com.");
  // The walk tries "myexample.com." and then "com.", never the bare character suffix
  // "example.com.".
  EXPECT_EQ(which("myexample.com."), "none");
  // An escaped dot is part of a label, not a boundary: "b\.example" is one
  // label, so neither pattern covers it.
  EXPECT_EQ(which("a\\.b.example.com."), "example.com.");
  EXPECT_EQ(which("b\\.example.com."), "none");
}

TEST_F(RouteTableTest, DsKeepsWalkingUpward) {
  add("example.com.");
  add("sub.example.com.");
  EXPECT_EQ(which("sub.example.com.", dns::type::A), "sub.example.com.");
  EXPECT_EQ(which("sub.example.com.", dns::type::DS), "example.com.");
}

TEST_F(RouteTableTest, RootCatchesEverything) {
  add(".");
  // With the root as the sole route, the decoded-name overload returns before making any text; the
  // same call further down, after a second add, goes through the full walk.
  EXPECT_EQ(table.lookup(*dns::Name::fromText("a.B.test.").value, dns::type::DS), table.lookup(".", dns::type::A));
  EXPECT_EQ(which("anything.test."), ".");
  EXPECT_EQ(which("."), ".");
  EXPECT_EQ(which("x.test.", dns::type::DS), ".");
  add("x.test.");
  EXPECT_EQ(which("a.x.test."), "x.test.");
  EXPECT_EQ(table.lookup(*dns::Name::fromText("a.X.test.").value, dns::type::A), table.lookup("x.test.", dns::type::A));
  // For DS the root entry wins after the walk.
  EXPECT_EQ(which("a.x.test.", dns::type::DS), ".");
}

}  // namespace
}  // namespace dnsfront
