#include <gtest/gtest.h>

#include <ostream>

#include "agent/agent.hpp"

namespace agent {
namespace {

dns::Record rr(std::uint16_t type, std::string rdata) {
  dns::Record r;
  r.name = *dns::Name::fromText("sink.test.").value;
  r.rtype = type;
  r.rclass = 1;
  r.ttl = 60;
  r.rdata = std::move(rdata);
  return r;
}

struct SinkRow {
  const char* name;
  std::vector<dns::Record> answer;
  bool want;
};

void PrintTo(const SinkRow& r, std::ostream* os) { *os << r.name; }

class Sinkhole : public testing::TestWithParam<SinkRow> {};
TEST_P(Sinkhole, FirstAnswerOnly) {
  dns::Message m;
  m.answer = GetParam().answer;
  EXPECT_EQ(isSinkhole(m), GetParam().want);
}
const std::string kZero4(4, '\0');
INSTANTIATE_TEST_SUITE_P(
    Rows, Sinkhole,
    testing::Values(SinkRow{"a_zero", {rr(dns::type::A, kZero4)}, true},
                    SinkRow{"a_zero_any_class", {[] { auto r = rr(dns::type::A, kZero4); r.rclass = 3; return r; }()}, true},
                    SinkRow{"no_answer", {}, false},
                    SinkRow{"cname_then_zero", {rr(dns::type::CNAME, std::string("\1x\0", 3)), rr(dns::type::A, kZero4)}, false},
                    SinkRow{"zero_second", {rr(dns::type::A, "\1\2\3\4"), rr(dns::type::A, kZero4)}, false},
                    SinkRow{"aaaa_all_zero", {rr(dns::type::AAAA, std::string(16, '\0'))}, false},
                    SinkRow{"a_0001", {rr(dns::type::A, std::string("\0\0\0\1", 4))}, false},
                    SinkRow{"a_empty", {rr(dns::type::A, "")}, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LogName, LowersAsciiOnlyAndKeepsEscapes) {
  EXPECT_EQ(logName(*dns::Name::fromText("WwW.Ex\\200A\\.mple.COM.").value), "www.ex\\200a\\.mple.com.");
  EXPECT_EQ(logName(dns::Name{}), ".");
}

TEST(ReceiveSize, FromLastOptAtLeast512) {
  dns::Message q;
  EXPECT_EQ(receiveSize(q), 512u);
  auto opt = rr(dns::type::OPT, "");
  opt.name = dns::Name{};
  for (auto [adv, want] : {std::pair{4096, 4096}, {1232, 1232}, {512, 512}, {511, 512}, {0, 512}}) {
    opt.rclass = static_cast<std::uint16_t>(adv);
    q.additional = {opt};
    EXPECT_EQ(receiveSize(q), static_cast<std::size_t>(want)) << adv;
  }
  // The last OPT record counts.
  auto first = opt;
  first.rclass = 4096;
  opt.rclass = 1232;
  q.additional = {first, opt};
  EXPECT_EQ(receiveSize(q), 1232u);
}

}  // namespace
}  // namespace agent
