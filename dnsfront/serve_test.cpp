#include "dnsfront/serve.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace dnsfront {
namespace {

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
  ASSERT_TRUE(wire.value) << wire.err.text;
  EXPECT_EQ(*wire.value, fromHex(r.wantHex));
}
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
  const auto m = rejection(fromHex("0001 0100 0001 0000 0000 0001"), dns::rcode::formErr, &q);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(m.question[0], q);
  EXPECT_TRUE(m.additional.empty());
}

}  // namespace
}  // namespace dnsfront
