// What the resolver believes about a host name, on arbitrary input: the
// name server's replies to a lookup, and the text of a hosts file.
//
// The first byte picks the half. For replies: the host name, the two query
// IDs, then datagrams of up to 600 bytes (a two-byte length each). For the
// hosts file: the name, a byte of piece sizes, a byte of copies, then the
// file's text, scanned once whole and once in pieces, which must give the
// same addresses.
#include <algorithm>
#include <string>

#include "dns/message.hpp"
#include "fuzz/fuzz_util.hpp"
#include "httpc/hosts.hpp"
#include "httpc/lookup.hpp"

namespace {

using httpc::Addresses;

void checkSet(const Addresses& addrs, const char* what) {
  fuzz::check(addrs.size() <= httpc::kMaxAddressesPerName, what);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    fuzz::check(std::find(addrs.begin() + i + 1, addrs.end(), addrs[i]) == addrs.end(), what);
  }
}

void replies(fuzz::Reader& in) {
  const std::string_view host = in.chunk();
  const std::uint16_t idA = in.u16();
  const std::uint16_t idAAAA = in.u16();
  auto name = httpc::lookupName(host);
  if (!name) return;
  fuzz::check(name.value->wire.size() <= 255, "a lookup name over 255 bytes");
  // The questions go out as the name server reads them.
  for (const std::uint16_t qtype : {dns::type::A, dns::type::AAAA}) {
    auto q = dns::decode(httpc::lookupQuery(*name.value, qtype, idA));
    fuzz::check(q.value.has_value(), "a lookup query does not decode");
    fuzz::check(q.value->question.size() == 1 && q.value->question[0].name == *name.value &&
                    q.value->question[0].qtype == qtype,
                "a lookup query asks another question");
  }

  httpc::Lookup lookup(*name.value, idA, idAAAA);
  int taken = 0;
  while (!in.empty()) {
    const std::string_view wire = in.take(in.u16() % 601);
    for (const std::uint16_t qtype : {dns::type::A, dns::type::AAAA}) {
      const httpc::Answer a = httpc::checkAnswer(wire, *name.value, qtype, qtype == dns::type::A ? idA : idAAAA);
      if (wire.size() > httpc::kLookupReplyMax) {
        fuzz::check(a.kind == httpc::Answer::Kind::ignored, "a reply over 512 bytes believed");
      }
      fuzz::check((a.kind == httpc::Answer::Kind::addresses) == !a.addrs.empty(), "addresses without their kind");
      checkSet(a.addrs, "a reply's addresses: too many or twice");
      for (const auto& addr : a.addrs) {
        fuzz::check(addr.is_v4() == (qtype == dns::type::A), "an address of the other family");
      }
    }
    if (lookup.take(wire)) ++taken;
  }
  fuzz::check(taken <= 2, "more than one reply taken for a question");
  const httpc::LookupResult r = lookup.result("timeout");
  fuzz::check(r.addrs.empty() != r.cause.empty(), "neither addresses nor a cause, or both");
  fuzz::check(r.addrs.empty() == !lookup.usable(), "usable without addresses");
  checkSet(r.addrs, "a lookup's addresses: too many or twice");
}

void hosts(fuzz::Reader& in) {
  const std::string_view name = in.chunk();
  const std::size_t piece = 1 + in.byte() % 64;
  // Up to four copies of the text: lines past the longest one taken, and
  // more names than are kept, inside the fuzzer's input length.
  const int copies = 1 + in.byte() % 4;
  const std::string_view rest = in.rest();
  std::string file;
  for (int i = 0; i < copies; ++i) file.append(rest);
  const std::string_view text = file;

  httpc::HostsScan whole(name);
  whole.feed(text);
  const Addresses once = whole.finish();
  checkSet(once, "hosts: too many addresses or one twice");

  httpc::HostsScan pieces(name);
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.feed(text.substr(at, piece));
  fuzz::check(pieces.finish() == once, "hosts: the pieces a file is read in change what it says");

  for (const auto& addr : once) {
    // Only what an address literal gives: its text parses back to itself.
    const auto back = httpc::parseIpLiteral(addr.to_string());
    fuzz::check(back && *back == addr, "hosts: an address whose text is another address");
    fuzz::check(!(addr.is_v6() && addr.to_v6().is_v4_mapped()), "hosts: an IPv4-mapped address kept as IPv6");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  if (in.byte() & 1) {
    hosts(in);
  } else {
    replies(in);
  }
  return 0;
}
