// One lookup of a host name at a name server, without a socket: the two
// questions (A and AAAA, sent at once), the checks every reply must pass
// before it is believed, and what the two replies say together. The UDP
// exchange (lookup_udp.cpp) sends the queries and feeds the datagrams in;
// the tests feed bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dns/message.hpp"
#include "httpc/hosts.hpp"

namespace httpc {

// RFC 1035 4.2.1: no EDNS is offered, so no reply is longer; a longer
// datagram is not believed.
inline constexpr std::size_t kLookupReplyMax = 512;
// CNAME records followed inside one answer before it is given up.
inline constexpr int kCnameChainMax = 8;

// The query name for a host: its labels, each 1 to 63 bytes, 255 bytes in
// all (RFC 1035 2.3.4). A host that is no DNS name fails.
base::Result<dns::Name> lookupName(std::string_view host);

// A standard query for (name, qtype, IN) with RD set and the given ID.
std::string lookupQuery(const dns::Name& name, std::uint16_t qtype, std::uint16_t id);

// What one reply datagram says about one question.
struct Answer {
  enum class Kind {
    ignored,     // not the reply to the question, or one that is not believed
    addresses,   // addresses of the asked type
    noData,      // NOERROR without an address of the type (RFC 2308 2.2)
    noSuchHost,  // NXDOMAIN
    failed,      // SERVFAIL, REFUSED, another code, or cut short without addresses
  };
  Kind kind = Kind::ignored;
  Addresses addrs;
  std::uint32_t ttl = 0;  // the lowest TTL of the records used
};

// The checks, in order: at most kLookupReplyMax bytes; it decodes; the ID;
// QR set, opcode QUERY; exactly the one question, the name compared
// without regard to ASCII case (RFC 4343); then, for NOERROR, the records
// of the answer section that belong to the name, following a CNAME chain
// (RFC 1034 3.6.2) of at most kCnameChainMax links: only class IN records
// of the asked type count, an A record must hold 4 bytes and an AAAA record
// 16, or the reply is not believed. At most kMaxAddressesPerName addresses.
Answer checkAnswer(std::string_view wire, const dns::Name& name, std::uint16_t qtype, std::uint16_t id);

// The outcome of a whole lookup: addresses, or why there are none.
struct LookupResult {
  Addresses addrs;
  std::chrono::seconds ttl{0};
  std::string cause;  // empty when there are addresses: "no such host", ...
};

// The two questions of one lookup and what their replies said.
class Lookup {
 public:
  Lookup(dns::Name name, std::uint16_t idA, std::uint16_t idAAAA)
      : name_(std::move(name)), id_{idA, idAAAA} {}

  std::string query(int family) const {
    return lookupQuery(name_, family == 0 ? dns::type::A : dns::type::AAAA, id_[family]);
  }
  // Takes one datagram; false when it answered neither question (not
  // believed, or a second reply to one already answered).
  bool take(std::string_view wire);
  bool complete() const { return done_[0] && done_[1]; }
  // Nothing more to wait for: both answered, or the name does not exist
  // (RFC 8020: NXDOMAIN holds for every type).
  bool settled() const {
    return complete() || kind_[0] == Answer::Kind::noSuchHost || kind_[1] == Answer::Kind::noSuchHost;
  }
  // Addresses of at least one family are in.
  bool usable() const { return !addrs_[0].empty() || !addrs_[1].empty(); }
  // What it came to: the addresses (IPv6 and IPv4 alternating, at most
  // kMaxAddressesPerName), or a cause; `unanswered` is the cause when a
  // question had no reply and nothing else explains the failure.
  LookupResult result(std::string_view unanswered) const;

 private:
  dns::Name name_;
  std::uint16_t id_[2];
  bool done_[2] = {false, false};
  Answer::Kind kind_[2] = {Answer::Kind::ignored, Answer::Kind::ignored};
  Addresses addrs_[2];
  std::uint32_t ttl_[2] = {0, 0};
};

}  // namespace httpc
