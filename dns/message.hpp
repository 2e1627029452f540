// The DNS message codec (RFC 1035, EDNS0 of RFC 6891).
//
// Names and record data are held in uncompressed wire form, so encoding
// writes every name in full and a decode/encode round trip keeps every
// record byte for byte. Byte strings are std::string: short names and A/AAAA
// data fit the small-string buffer and cost no allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dns {

using base::Error;
using base::Result;

inline constexpr std::size_t kHeaderSize = 12;

namespace type {
inline constexpr std::uint16_t A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15,
                               TXT = 16, AAAA = 28, SRV = 33, OPT = 41, DS = 43, TSIG = 250;
}

namespace rcode {
inline constexpr std::uint16_t noError = 0, formErr = 1, servFail = 2, nxDomain = 3, notImp = 4,
                               refused = 5, badSig = 16, badKey = 17;
}

namespace opcode {
inline constexpr std::uint8_t query = 0, notify = 4;
}

// A domain name: the uncompressed wire form, label length bytes and labels,
// ending with the zero-length root label. The root is the single byte 0.
struct Name {
  std::string wire = std::string(1, '\0');

  // Presentation form: labels joined by '.', a final '.', "." for the root;
  // bytes outside printable ASCII as \DDD, the special characters
  // . space ' @ ; ( ) " \ as \c.
  std::string text() const;

  // Parses a presentation-form name (the inverse of text(); the final dot may
  // be missing). For tests and tools; "dns: ..." error text on failure.
  static Result<Name> fromText(std::string_view text);

  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record. rdata is the record data in uncompressed wire form:
// names inside the data of the types that carry them are expanded on decode;
// data of other types is carried byte for byte.
struct Record {
  Name name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::string rdata;
  friend bool operator==(const Record&, const Record&) = default;
};

// Header flag bits (the 16-bit flags word, RFC 1035 4.1.1, RFC 4035 3.2).
namespace flag {
inline constexpr std::uint16_t qr = 0x8000, aa = 0x0400, tc = 0x0200, rd = 0x0100,
                               ra = 0x0080, z = 0x0040, ad = 0x0020, cd = 0x0010;
}

struct Message {
  std::uint16_t id = 0;
  // The header's flags word with its low four bits (the response code)
  // cleared: QR, opcode, AA, TC, RD, RA, Z, AD, CD.
  std::uint16_t flags = 0;
  // The full response code: the header's four bits merged with the OPT
  // record's extended bits on decode; split again on encode.
  std::uint16_t rcode = 0;
  std::vector<Question> question;
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  void set(std::uint16_t f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  std::uint8_t opcode() const { return (flags >> 11) & 0xF; }
  void setOpcode(std::uint8_t op) { flags = (flags & ~0x7800) | ((op & 0xF) << 11); }

  friend bool operator==(const Message&, const Message&) = default;
};

// Decodes a wire message. On failure returns a "dns: ..." error and leaves in
// `out` what was decoded before the fault: the header's ID, flags and four
// response code bits and, when it was decoded whole, the question section;
// the record sections are left empty. A caller can answer with that.
[[nodiscard]] Error decode(std::string_view wire, Message& out);
Result<Message> decode(std::string_view wire);

// Encodes without compression into `out` (replacing its contents). Fails,
// writing nothing useful, when the response code does not fit: above 4095,
// or above 15 without an OPT record.
[[nodiscard]] Error encode(const Message& msg, std::string& out);
Result<std::string> encode(const Message& msg);

// The last OPT record of the additional section (searched from its end), or
// nullptr. Its class is the advertised UDP payload size.
const Record* lastOpt(const Message& msg);

// TSIG (RFC 8945) record data, for a client that holds no keys.
// The error field of a TSIG record, or an error when its data is malformed.
Result<std::uint16_t> tsigError(const Record& tsig);
// Rewrites the record's data with time signed 0 and an empty MAC.
[[nodiscard]] Error tsigClearSignature(Record& tsig);

}  // namespace dns
