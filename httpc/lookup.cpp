/*
 * Turns a host name into a DNS wire name, builds the query for it, and judges reply datagrams
 * without doing any I/O. Each datagram passes through Lookup::take, which tries checkAnswer
 * against the questions still open and stores the first verdict that is not ignored, in slot 0 for
 * A and slot 1 for AAAA. Lookup::result then merges the two slots into one address list with a
 * TTL, or into a cause. It can be called before both replies are in, since an open slot holds no
 * addresses and the kind ignored.
 */
#include "httpc/lookup.hpp"

#include <algorithm>
#include <limits>

namespace httpc {
namespace {

constexpr std::uint16_t kClassIn = 1;

// Changes A to Z only, whatever the locale: 'C' is 0x43 and becomes 0x63.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// Wire forms compared without regard to ASCII case: length bytes are below
// 64, so lowering touches label bytes only.
bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many bytes from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

base::Result<dns::Name> lookupName(std::string_view host) {
  auto bad = [&] { return base::Error{base::ErrKind::request, "invalid host name"}; };
  // Only one final dot is dropped. "a.." still ends in an empty label and fails below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return bad();
  dns::Name n;
  n.wire.clear();
  while (true) {
    // Without a further dot, find gives npos; the min turns that into the end of the host, which
    // marks the last label.
    const std::size_t dot = std::min(host.find('.'), host.size());
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return bad();
    n.wire.push_back(char(label.size()));
    n.wire.append(label);
    if (dot == host.size()) break;
    host.remove_prefix(dot + 1);
  }
  n.wire.push_back('\0');
  // The limit counts the length bytes and the closing zero, so the longest host that passes has
  // 253 characters without its final dot.
  if (n.wire.size() > 255) return bad();
  return n;
}

std::string lookupQuery(const dns::Name& name, std::uint16_t qtype, std::uint16_t id) {
  dns::Message q;
  q.id = id;
  q.set(dns::flag::rd, true);
  q.question.push_back(dns::Question{name, qtype, kClassIn});
  std::string wire;
  (void)dns::encode(q, wire);  // a standard query with one question always encodes
  return wire;
}

Answer checkAnswer(std::string_view wire, const dns::Name& name, std::uint16_t qtype, std::uint16_t id) {
  // The default kind is ignored, so the early returns below all mean that the reply is not
  // believed.
  Answer a;
  if (wire.size() > kLookupReplyMax || wire.size() < dns::kHeaderSize) return a;
  auto decoded = dns::decode(wire);
  if (!decoded) return a;
  const dns::Message& m = *decoded.value;
  if (m.id != id || !m.has(dns::flag::qr) || m.opcode() != dns::opcode::query) return a;
  if (m.question.size() != 1) return a;
  const dns::Question& q = m.question.front();
  if (q.qtype != qtype || q.qclass != kClassIn || !sameName(q.name.wire, name.wire)) return a;

  if (m.rcode == dns::rcode::nxDomain) {
    a.kind = Answer::Kind::noSuchHost;
    return a;
  }
  if (m.rcode != dns::rcode::noError) {
    a.kind = Answer::Kind::failed;
    return a;
  }
  const std::size_t size = qtype == dns::type::A ? 4 : 16;
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  // A view into name and later into a record of m; both outlive the loop, so no copy is needed.
  std::string_view owner = name.wire;
  Addresses found;
  // A pass either follows one CNAME or collects the addresses and ends the loop. The search covers
  // the whole answer section each time, so the order of the records does not matter.
  for (int link = 0;; ++link) {
    // RFC 1034 3.6.2: a name with a CNAME has no other data; the alias is
    // followed.
    const auto cname = std::find_if(m.answer.begin(), m.answer.end(), [&](const dns::Record& r) {
      return r.rtype == dns::type::CNAME && r.rclass == kClassIn && sameName(r.name.wire, owner);
    });
    if (cname != m.answer.end()) {
      // Links 0 to 7 are followed; a ninth CNAME ends the lookup, which is what stops a loop.
      if (link == kCnameChainMax) {
        a.kind = Answer::Kind::failed;  // a loop, or a chain no server means
        return a;
      }
      ttl = std::min(ttl, cname->ttl);
      owner = cname->rdata;  // the codec holds it as an uncompressed wire name
      continue;
    }
    for (const dns::Record& r : m.answer) {
      if (r.rtype != qtype || r.rclass != kClassIn || !sameName(r.name.wire, owner)) continue;
      // One record of the wrong size discards the whole reply, including addresses already found.
      // It also keeps the copies below inside their fixed arrays.
      if (r.rdata.size() != size) return Answer{};  // not believed
      asio::ip::address addr;
      if (size == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        addr = asio::ip::address_v4(b);
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
        addr = asio::ip::address_v6(b);
      }
      // Lowered before the test for duplicates and the bound, so a record that adds no address
      // still shortens the TTL.
      ttl = std::min(ttl, r.ttl);
      if (found.size() < kMaxAddressesPerName && std::find(found.begin(), found.end(), addr) == found.end()) {
        found.push_back(addr);
      }
    }
    break;
  }
  if (found.empty()) {
    // RFC 2181 9: a truncated reply may lack the records; nothing to use.
    a.kind = m.has(dns::flag::tc) ? Answer::Kind::failed : Answer::Kind::noData;
    return a;
  }
  a.kind = Answer::Kind::addresses;
  a.addrs = std::move(found);
  a.ttl = ttl;
  return a;
}

bool Lookup::take(std::string_view wire) {
  for (int f = 0; f < 2; ++f) {
    if (done_[f]) continue;
    Answer a = checkAnswer(wire, name_, f == 0 ? dns::type::A : dns::type::AAAA, id_[f]);
    // The question stays open, so a genuine reply can still arrive after a stray one.
    if (a.kind == Answer::Kind::ignored) continue;
    done_[f] = true;
    kind_[f] = a.kind;
    addrs_[f] = std::move(a.addrs);
    ttl_[f] = a.ttl;
    return true;
  }
  return false;
}

LookupResult Lookup::result(std::string_view unanswered) const {
  LookupResult r;
  // Addresses of one family are enough, even if the other question failed or has no reply.
  if (usable()) {
    std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
    for (int f = 0; f < 2; ++f) {
      // A slot without addresses has TTL 0 and must not count, or it would pull the result down to
      // 0.
      if (!addrs_[f].empty()) ttl = std::min(ttl, ttl_[f]);
    }
    // IPv6 first; the racing puts them in its own order in any case.
    for (std::size_t i = 0; r.addrs.size() < kMaxAddressesPerName; ++i) {
      if (i >= addrs_[0].size() && i >= addrs_[1].size()) break;
      if (i < addrs_[1].size()) r.addrs.push_back(addrs_[1][i]);
      // The bound is tested again because the IPv6 address just added may have filled the list.
      if (i < addrs_[0].size() && r.addrs.size() < kMaxAddressesPerName) r.addrs.push_back(addrs_[0][i]);
    }
    r.ttl = std::chrono::seconds(ttl);
    return r;
  }
  auto any = [&](Answer::Kind k) { return kind_[0] == k || kind_[1] == k; };
  // An open question has the kind ignored and so matches neither test. NXDOMAIN outranks a server
  // failure in the other slot.
  if (any(Answer::Kind::noSuchHost)) {
    r.cause = "no such host";
  } else if (any(Answer::Kind::failed)) {
    r.cause = "server misbehaving";
  } else if (complete()) {
    r.cause = "no such host";  // the name has neither A nor AAAA records
  } else {
    r.cause = std::string(unanswered);
  }
  return r;
}

}  // namespace httpc
