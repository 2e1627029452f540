// The checks a name server's reply must pass before the resolver believes
// it (ID, question, QR, opcode, records of the asked name and type, the
// CNAME chain, sizes and counts), and what two replies say together.
#include "httpc/lookup.hpp"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

namespace httpc {
namespace {

using Kind = Answer::Kind;
using Texts = std::vector<std::string>;
constexpr std::uint16_t kId = 0x4a21;

// Dereferences the result unchecked, so it is only for literals that are valid names.
dns::Name name(const char* text) { return *dns::Name::fromText(text).value; }

// The class is fixed to 1 (IN); a row that needs another one edits the record. The rdata is raw
// bytes: an address, or a wire name for a CNAME.
dns::Record rr(const char* owner, std::uint16_t type, std::uint32_t ttl, std::string rdata) {
  return dns::Record{name(owner), type, 1, ttl, std::move(rdata)};
}
// The casts are needed because braces do not allow narrowing from unsigned char to char.
std::string v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return std::string{char(a), char(b), char(c), char(d)};
}
// Gives the 16 bytes of 2001:db8::last: four bytes of prefix, zeros up to 15 bytes, then the last
// byte.
std::string v6last(unsigned char last) {
  std::string s = {char(0x20), char(0x01), char(0x0d), char(0xb8)};
  s.resize(15, '\0');
  s.push_back(char(last));
  return s;
}

// A believable reply to (cloud.test, qtype, kId): QR, RD, RA, one answer.
dns::Message baseReply(std::uint16_t qtype) {
  dns::Message m;
  m.id = kId;
  // The response code is left at its default, which has to be NOERROR for the unedited rows to
  // yield addresses.
  m.flags = dns::flag::qr | dns::flag::rd | dns::flag::ra;
  m.question.push_back(dns::Question{name("cloud.test."), qtype, 1});
  if (qtype == dns::type::A) {
    m.answer.push_back(rr("cloud.test.", dns::type::A, 300, v4(192, 0, 2, 1)));
  } else {
    m.answer.push_back(rr("cloud.test.", dns::type::AAAA, 300, v6last(1)));
  }
  return m;
}

// encode returns an error that tests false on success. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
std::string wire(const dns::Message& m) {
  std::string w;
  EXPECT_FALSE(dns::encode(m, w));
  return w;
}

Texts texts(const Addresses& as) {
  Texts out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

// A row is one change to a believable reply, so its verdict can be put down to that change. Rows
// that expect no addresses leave addrs and ttl at their defaults.
struct Row {
  const char* name;
  std::uint16_t qtype;
  std::function<void(dns::Message&)> edit;
  Kind want;
  Texts addrs = {};
  std::uint32_t ttl = 0;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Check : public testing::TestWithParam<Row> {};

TEST_P(Check, Reply) {
  const Row& r = GetParam();
  dns::Message m = baseReply(r.qtype);
  r.edit(m);
  // The question asked stays cloud.test. with kId whatever the row edits, so an edited ID or
  // question no longer matches it.
  const Answer a = checkAnswer(wire(m), name("cloud.test."), r.qtype, kId);
  EXPECT_EQ(a.kind, r.want);
  // Checked for every kind, so a reply that is refused or failed must not carry addresses either.
  EXPECT_EQ(texts(a.addrs), r.addrs);
  if (r.want == Kind::addresses) {
    EXPECT_EQ(a.ttl, r.ttl);
  }
}

// These stand at namespace scope so that the rows' lambdas can use them without a capture.
const auto A = dns::type::A;
const auto AAAA = dns::type::AAAA;
const auto CNAME = dns::type::CNAME;

// The rows follow the order of the checks: header and question first, where a mismatch gives
// ignored, then the response code, then the records. A size that does not fit the type makes the
// reply ignored, while a record of another name, type or class is merely passed over and can leave
// noData. A truncated reply fails only when it has no usable address.
INSTANTIATE_TEST_SUITE_P(
    Rows, Check,
    testing::Values(
        Row{"a", A, [](dns::Message&) {}, Kind::addresses, {"192.0.2.1"}, 300},
        Row{"aaaa", AAAA, [](dns::Message&) {}, Kind::addresses, {"2001:db8::1"}, 300},
        Row{"name_in_other_case", A, [](dns::Message& m) { m.question[0].name = name("CLOUD.Test."); m.answer[0].name = name("Cloud.TEST."); },
            Kind::addresses, {"192.0.2.1"}, 300},
        Row{"lowest_ttl_duplicates_once", A,
            [](dns::Message& m) {
              // The TTLs are 300, 60 and 90, so the lowest is 60.
              m.answer.push_back(rr("cloud.test.", A, 60, v4(192, 0, 2, 2)));
              // Repeats the address of the base record, so it must not appear a second time in the
              // list.
              m.answer.push_back(rr("cloud.test.", A, 90, v4(192, 0, 2, 1)));
            },
            Kind::addresses, {"192.0.2.1", "192.0.2.2"}, 60},
        Row{"wrong_id", A, [](dns::Message& m) { m.id ^= 1; }, Kind::ignored},
        Row{"not_a_response", A, [](dns::Message& m) { m.set(dns::flag::qr, false); }, Kind::ignored},
        Row{"other_opcode", A, [](dns::Message& m) { m.setOpcode(dns::opcode::notify); }, Kind::ignored},
        Row{"no_question", A, [](dns::Message& m) { m.question.clear(); }, Kind::ignored},
        Row{"two_questions", A, [](dns::Message& m) { m.question.push_back(m.question[0]); }, Kind::ignored},
        Row{"other_name", A, [](dns::Message& m) { m.question[0].name = name("cloud.test.evil."); }, Kind::ignored},
        Row{"other_type", A, [](dns::Message& m) { m.question[0].qtype = AAAA; }, Kind::ignored},
        Row{"other_class", A, [](dns::Message& m) { m.question[0].qclass = 3; }, Kind::ignored},
        Row{"a_of_three_bytes", A, [](dns::Message& m) { m.answer[0].rdata.pop_back(); }, Kind::ignored},
        Row{"aaaa_of_four_bytes", AAAA, [](dns::Message& m) { m.answer[0].rdata = v4(192, 0, 2, 1); }, Kind::ignored},
        Row{"nxdomain", A, [](dns::Message& m) { m.rcode = dns::rcode::nxDomain; m.answer.clear(); }, Kind::noSuchHost},
        Row{"servfail", A, [](dns::Message& m) { m.rcode = dns::rcode::servFail; m.answer.clear(); }, Kind::failed},
        Row{"refused_even_with_records", A, [](dns::Message& m) { m.rcode = dns::rcode::refused; }, Kind::failed},
        Row{"no_answer", A, [](dns::Message& m) { m.answer.clear(); }, Kind::noData},
        Row{"truncated_without_answer", A, [](dns::Message& m) { m.answer.clear(); m.set(dns::flag::tc, true); },
            Kind::failed},
        Row{"truncated_with_answer", A, [](dns::Message& m) { m.set(dns::flag::tc, true); }, Kind::addresses,
            {"192.0.2.1"}, 300},
        Row{"records_of_another_name_ignored", A,
            [](dns::Message& m) {
              // The two records that do bear the asked name sit in the additional and authority
              // sections, which must not supply addresses.
              m.answer[0].name = name("other.test.");
              m.additional.push_back(rr("cloud.test.", A, 300, v4(203, 0, 113, 9)));
              m.authority.push_back(rr("cloud.test.", A, 300, v4(203, 0, 113, 8)));
            },
            Kind::noData},
        Row{"other_type_ignored", A, [](dns::Message& m) { m.answer.push_back(rr("cloud.test.", AAAA, 300, v6last(5))); },
            Kind::addresses, {"192.0.2.1"}, 300},
        Row{"other_class_ignored", A, [](dns::Message& m) { m.answer[0].rclass = 3; }, Kind::noData},
        Row{"cname_chain_followed", A,
            [](dns::Message& m) {
              m.answer.clear();
              m.answer.push_back(rr("cloud.test.", CNAME, 100, name("edge.cdn.test.").wire));
              // The TTLs along the chain are 100, 50 and 200. The alias records count too, so the
              // result is 50 and not the 200 of the address.
              m.answer.push_back(rr("edge.cdn.test.", CNAME, 50, name("pop1.cdn.test.").wire));
              m.answer.push_back(rr("pop1.cdn.test.", A, 200, v4(198, 51, 100, 7)));
              m.answer.push_back(rr("edge.cdn.test.", A, 200, v4(203, 0, 113, 66)));  // beside its CNAME: not data
            },
            Kind::addresses, {"198.51.100.7"}, 50},
        Row{"cname_chain_out_of_order", A,
            [](dns::Message& m) {
              m.answer.clear();
              // The address comes before the alias that leads to it, so a single forward pass over
              // the records would miss it.
              m.answer.push_back(rr("pop1.cdn.test.", A, 200, v4(198, 51, 100, 7)));
              m.answer.push_back(rr("cloud.test.", CNAME, 100, name("pop1.cdn.test.").wire));
            },
            Kind::addresses, {"198.51.100.7"}, 100},
        Row{"cname_to_nowhere", A,
            [](dns::Message& m) {
              m.answer.clear();
              // The alias is followed, but no record belongs to its target. That is noData, not a
              // failure.
              m.answer.push_back(rr("cloud.test.", CNAME, 100, name("edge.cdn.test.").wire));
            },
            Kind::noData},
        Row{"cname_loop", A,
            [](dns::Message& m) {
              m.answer.clear();
              m.answer.push_back(rr("cloud.test.", CNAME, 100, name("loop.test.").wire));
              // The two names point at each other, so the search ends only at the bound of
              // kCnameChainMax links.
              m.answer.push_back(rr("loop.test.", CNAME, 100, name("cloud.test.").wire));
            },
            Kind::failed},
        Row{"addresses_bounded", A,
            [](dns::Message& m) {
              m.answer.clear();
              for (int i = 0; i < 17; ++i) m.answer.push_back(rr("cloud.test.", A, 300, v4(192, 0, 2, i)));
            },
            Kind::addresses,
            {"192.0.2.0", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
             "192.0.2.8", "192.0.2.9", "192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14", "192.0.2.15"},
            300}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CheckBytes, ShortLongAndUndecodableRepliesAreNotBelieved) {
  const std::string good = wire(baseReply(A));
  // The uncut reply passes, so the refusals below are due to the cuts alone.
  EXPECT_EQ(checkAnswer(good, name("cloud.test."), A, kId).kind, Kind::addresses);
  // Eleven bytes are one short of the 12-byte DNS header.
  EXPECT_EQ(checkAnswer(good.substr(0, 11), name("cloud.test."), A, kId).kind, Kind::ignored);
  // Losing two bytes leaves the last record shorter than its stated length, so decoding fails.
  EXPECT_EQ(checkAnswer(good.substr(0, good.size() - 2), name("cloud.test."), A, kId).kind, Kind::ignored);
  // Well formed, but longer than a reply to a query without EDNS can be.
  dns::Message big = baseReply(A);
  while (wire(big).size() <= kLookupReplyMax) big.additional.push_back(rr("pad.test.", dns::type::TXT, 1, std::string(60, 'p')));
  EXPECT_EQ(checkAnswer(wire(big), name("cloud.test."), A, kId).kind, Kind::ignored);
}

TEST(LookupName, Hosts) {
  // The length is 12: 1 + 5 for Cloud, 1 + 4 for Test, and the closing zero. The case is kept;
  // only comparisons ignore it.
  EXPECT_EQ(lookupName("Cloud.Test.").value->wire, std::string("\5Cloud\4Test\0", 12));
  EXPECT_FALSE(lookupName(""));
  // Becomes empty once its final dot is dropped, so the root is not accepted as a host.
  EXPECT_FALSE(lookupName("."));
  EXPECT_FALSE(lookupName("a..b"));
  // A label of 64 bytes is one over the limit.
  EXPECT_FALSE(lookupName(std::string(64, 'a') + ".test"));
  std::string longName;
  while (longName.size() < 254) longName += "abcdefghi.";
  // The loop stops at 260 characters, 26 labels of 9 letters. Each label is fine by itself, but
  // the wire form takes 26 * 10 + 1 = 261 bytes, so only the limit on the whole name can refuse
  // it.
  EXPECT_FALSE(lookupName(longName));
}

TEST(LookupQuery, OneQuestionWithRd) {
  const auto q = dns::decode(lookupQuery(name("cloud.test."), AAAA, 0x1234));
  // The lines below dereference the decoded message, so the test has to stop here if there is
  // none.
  ASSERT_TRUE(q);
  EXPECT_EQ(q.value->id, 0x1234);
  EXPECT_TRUE(q.value->has(dns::flag::rd));
  EXPECT_FALSE(q.value->has(dns::flag::qr));
  ASSERT_EQ(q.value->question.size(), 1u);
  EXPECT_EQ(q.value->question[0], (dns::Question{name("cloud.test."), AAAA, 1}));
  // EDNS would need an OPT record in this section. Without one, a reply may not exceed
  // kLookupReplyMax.
  EXPECT_TRUE(q.value->additional.empty());
}

// Both questions of one lookup, and what their replies come to.
class TwoQuestions : public testing::Test {
 protected:
  // The A question has ID 0x1111 and the AAAA question 0x2222, so a test can answer either one or
  // mix them up.
  Lookup lookup{name("cloud.test."), 0x1111, 0x2222};
  std::string reply(std::uint16_t qtype, std::uint16_t id, const std::function<void(dns::Message&)>& edit = {}) {
    dns::Message m = baseReply(qtype);
    m.id = id;
    // Calling an empty std::function would throw, so the default must be skipped. The edit runs
    // last and may override the ID.
    if (edit) edit(m);
    return wire(m);
  }
};

TEST_F(TwoQuestions, BothFamiliesAlternateIpv6First) {
  // The A question refuses it for its ID and the AAAA question for its type, so neither is marked
  // as answered.
  EXPECT_FALSE(lookup.take(reply(A, 0x2222)));  // the A reply under the AAAA question's ID
  // Answers only the A question, with two addresses of TTL 300 and 30.
  EXPECT_TRUE(lookup.take(reply(A, 0x1111, [](dns::Message& m) {
    m.answer.push_back(rr("cloud.test.", A, 30, v4(192, 0, 2, 2)));
  })));
  EXPECT_TRUE(lookup.usable());
  EXPECT_FALSE(lookup.complete());
  // Would pass every check of the A question, but that one is closed, and the AAAA question does
  // not accept it.
  EXPECT_FALSE(lookup.take(reply(A, 0x1111)));  // a second reply to an answered question
  EXPECT_TRUE(lookup.take(reply(AAAA, 0x2222)));
  EXPECT_TRUE(lookup.complete());
  const LookupResult r = lookup.result("i/o timeout");
  // The families take turns, starting with IPv6. With one IPv6 address and two IPv4 ones, the
  // turns end after the first pair and the second IPv4 address follows alone.
  EXPECT_EQ(texts(r.addrs), (Texts{"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
  // The lowest over both families: 30 from the A reply against 300 from the AAAA reply.
  EXPECT_EQ(r.ttl, std::chrono::seconds(30));
  EXPECT_TRUE(r.cause.empty());
}

TEST_F(TwoQuestions, Causes) {
  // With no reply taken at all, the caller's text is the cause.
  EXPECT_EQ(lookup.result("i/o timeout").cause, "i/o timeout");
  // An empty NOERROR reply still answers its question, so take returns true.
  EXPECT_TRUE(lookup.take(reply(AAAA, 0x2222, [](dns::Message& m) { m.answer.clear(); })));
  EXPECT_EQ(lookup.result("i/o timeout").cause, "i/o timeout");  // the A question is unanswered
  EXPECT_TRUE(lookup.take(reply(A, 0x1111, [](dns::Message& m) { m.answer.clear(); })));
  // Now both questions are closed, so the caller's text is no longer used.
  EXPECT_EQ(lookup.result("i/o timeout").cause, "no such host");  // neither A nor AAAA

  Lookup nx(name("cloud.test."), 1, 2);
  EXPECT_FALSE(nx.settled());
  // NXDOMAIN for one type settles the lookup although complete() is still false.
  EXPECT_TRUE(nx.take(reply(A, 1, [](dns::Message& m) { m.rcode = dns::rcode::nxDomain; m.answer.clear(); })));
  EXPECT_TRUE(nx.settled());  // no need to wait for the AAAA reply
  EXPECT_EQ(nx.result("i/o timeout").cause, "no such host");
  Lookup sf(name("cloud.test."), 1, 2);
  EXPECT_TRUE(sf.take(reply(AAAA, 2, [](dns::Message& m) { m.rcode = dns::rcode::servFail; m.answer.clear(); })));
  // The A question is still open, yet the server's failure takes precedence over the caller's
  // text.
  EXPECT_EQ(sf.result("i/o timeout").cause, "server misbehaving");
}

}  // namespace
}  // namespace httpc
