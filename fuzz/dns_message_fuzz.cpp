// The DNS decoder on arbitrary bytes, with the codec's round-trip property:
// whatever decodes must encode, what it encodes must decode to an equal
// message, and encoding that again gives the same bytes. Every name that
// decodes must also survive its presentation form.
#include <string>

#include "dns/message.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

void checkName(const dns::Name& n) {
  const std::string text = n.text();
  auto back = dns::Name::fromText(text);
  fuzz::check(back.value.has_value(), "a decoded name's text does not parse");
  fuzz::check(*back.value == n, "a decoded name's text parses to another name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dns::Message m;
  if (dns::decode(in, m)) {
    // What a failed decode leaves must still be a message the listener can
    // answer with (the FORMERR reply carries its question).
    std::string wire;
    dns::Message partial;
    partial.id = m.id;
    partial.question = m.question;
    partial.rcode = dns::rcode::formErr;
    fuzz::check(!dns::encode(partial, wire), "the question left by a failed decode does not encode");
    return 0;
  }
  fuzz::check(size >= dns::kHeaderSize, "fewer than 12 bytes decoded");

  std::string wire;
  fuzz::check(!dns::encode(m, wire), "a decoded message does not encode");
  dns::Message again;
  fuzz::check(!dns::decode(wire, again), "an encoded message does not decode");
  fuzz::check(again == m, "decode(encode(m)) differs from m");
  std::string wire2;
  fuzz::check(!dns::encode(again, wire2), "a re-decoded message does not encode");
  fuzz::check(wire2 == wire, "encoding is not stable");

  for (const auto& q : m.question) checkName(q.name);
  for (const auto* sec : {&m.answer, &m.authority, &m.additional}) {
    for (const auto& rr : *sec) checkName(rr.name);
  }
  return 0;
}
