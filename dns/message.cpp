// The DNS message codec: decoding with name expansion, encoding without
// compression (RFC 1035 4.1, RFC 6891 6.1.3).
#include "dns/message.hpp"

#include <algorithm>
#include <cstring>

namespace dns {
namespace {

// RFC 1035 3.1: a name's wire form is at most 255 octets with its root label,
// so the labels and their length bytes before it reach at most 254.
constexpr std::size_t kMaxNameWire = 255;
// Pointers followed for one name before it counts as a loop.
constexpr int kMaxPointers = 126;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxCount = 0xFFFF;

// Decoding faults, turned into texts only when decoding ends so that the
// inner loops build no strings.
enum class Fault : std::uint8_t {
  none,
  shortBuffer,
  overflow16,
  overflow32,
  badRdata,
  nameTooLong,
  tooManyPointers,
  headerSize,
  badRdlength,
};

Error faultError(Fault f) {
  const char* text = nullptr;
  switch (f) {
    case Fault::none: return {};
    case Fault::shortBuffer: text = "dns: buffer size too small"; break;
    case Fault::overflow16: text = "dns: overflow unpacking uint16"; break;
    case Fault::overflow32: text = "dns: overflow unpacking uint32"; break;
    case Fault::badRdata: text = "dns: bad rdata"; break;
    case Fault::nameTooLong: text = "dns: domain name exceeded 255 wire-format octets"; break;
    case Fault::tooManyPointers: text = "dns: too many compression pointers"; break;
    case Fault::headerSize: text = "dns: overflowing header size"; break;
    case Fault::badRdlength: text = "dns: bad rdlength"; break;
  }
  return Error(base::ErrKind::decode, text);
}

std::uint16_t get16(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[off]) << 8) |
                                    static_cast<std::uint8_t>(b[off + 1]));
}

std::uint32_t get32(std::string_view b, std::size_t off) {
  return (std::uint32_t{get16(b, off)} << 16) | get16(b, off + 2);
}

char* put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v & 0xFF);
  return p + 2;
}

char* put32(char* p, std::uint32_t v) {
  return put16(put16(p, static_cast<std::uint16_t>(v >> 16)), static_cast<std::uint16_t>(v));
}

// An expanded name, built on the stack so that a name costs one string
// assignment at most.
struct NameBuf {
  char bytes[kMaxNameWire];
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

// Reads the possibly compressed name at `off` (RFC 1035 4.1.4). Labels read
// in place must end by `limit`, else `overrun` is the fault; once a pointer
// has been followed, the whole message bounds the reading. On success `off`
// is just past the name's bytes in place.
Fault readName(std::string_view msg, std::size_t& off, std::size_t limit, Fault overrun,
               NameBuf& out) {
  std::size_t pos = off;
  std::size_t end = limit;
  Fault pastEnd = overrun;
  bool jumped = false;
  int pointers = 0;
  out.size = 0;
  for (;;) {
    if (pos >= end) return pastEnd;
    const auto len = static_cast<std::uint8_t>(msg[pos]);
    switch (len & 0xC0) {
      case 0x00:
        if (len == 0) {
          out.bytes[out.size++] = '\0';
          if (!jumped) off = pos + 1;
          return Fault::none;
        }
        if (pos + 1 + len > end) return pastEnd;
        if (out.size + 1 + len >= kMaxNameWire) return Fault::nameTooLong;
        std::memcpy(out.bytes + out.size, msg.data() + pos, 1 + len);
        out.size += 1 + len;
        pos += 1 + len;
        break;
      case 0xC0:
        if (pos + 2 > end) return pastEnd;
        if (++pointers > kMaxPointers) return Fault::tooManyPointers;
        if (!jumped) off = pos + 2;
        jumped = true;
        end = msg.size();
        pastEnd = Fault::shortBuffer;
        pos = static_cast<std::size_t>(get16(msg, pos) & 0x3FFF);
        break;
      default:  // 01 and 10: reserved label types (RFC 1035 4.1.4, RFC 6891 5)
        return Fault::badRdata;
    }
  }
}

// Steps of the record data of the types that carry names (RFC 1035 3.3,
// RFC 1183, RFC 2163, RFC 2782, RFC 3403, RFC 2230, RFC 6672, RFC 4034,
// RFC 8945). The names are expanded; everything else is copied.
enum class Op : std::uint8_t { end, name, fixed, charString, sized16, rest };
struct Step {
  Op op;
  std::uint8_t size;
};
using Layout = Step[6];

constexpr Step kName{Op::name, 0};
constexpr Step kEnd{Op::end, 0};
constexpr Step kCharString{Op::charString, 0};
constexpr Step kSized16{Op::sized16, 0};
constexpr Step kRest{Op::rest, 0};
constexpr Step fixed(std::uint8_t n) { return {Op::fixed, n}; }

constexpr Layout kOneName{kName, kEnd};
constexpr Layout kTwoNames{kName, kName, kEnd};
constexpr Layout kSoa{kName, kName, fixed(20), kEnd};
constexpr Layout kPrefName{fixed(2), kName, kEnd};
constexpr Layout kPx{fixed(2), kName, kName, kEnd};
constexpr Layout kSrv{fixed(6), kName, kEnd};
constexpr Layout kNaptr{fixed(4), kCharString, kCharString, kCharString, kName, kEnd};
constexpr Layout kRrsig{fixed(18), kName, kRest, kEnd};
constexpr Layout kNsec{kName, kRest, kEnd};
// Algorithm name; time signed and fudge; MAC; original ID and error; other data.
constexpr Layout kTsig{kName, fixed(8), kSized16, fixed(4), kSized16, kEnd};

const Step* layoutOf(std::uint16_t rtype) {
  switch (rtype) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 39:
      return kOneName;  // NS MD MF CNAME MB MG MR PTR DNAME
    case 6: return kSoa;
    case 14: case 17: return kTwoNames;  // MINFO RP
    case 15: case 18: case 21: case 36: return kPrefName;  // MX AFSDB RT KX
    case 26: return kPx;
    case 33: return kSrv;
    case 35: return kNaptr;
    case 46: return kRrsig;
    case 47: return kNsec;
    case 250: return kTsig;
    default: return nullptr;
  }
}

// Decodes the data of one record, msg[off, off + rdlength), which lies inside
// the message. Anything that does not end exactly at the data's end, a name
// in place included, is a bad length; a pointer that leads outside the
// message is a short buffer, as for every other name.
Fault readRdata(std::string_view msg, std::size_t off, std::size_t rdlength,
                std::uint16_t rtype, std::string& rdata) {
  const std::size_t end = off + rdlength;
  rdata.clear();
  if (rdlength == 0) return Fault::none;  // no data, whatever the type
  if ((rtype == type::A && rdlength != 4) || (rtype == type::AAAA && rdlength != 16))
    return Fault::badRdlength;
  const Step* step = layoutOf(rtype);
  if (step == nullptr) {
    rdata.assign(msg.data() + off, rdlength);
    return Fault::none;
  }
  rdata.reserve(rdlength + 16);
  std::size_t pos = off;
  NameBuf name;
  for (; step->op != Op::end; ++step) {
    std::size_t n = 0;
    switch (step->op) {
      case Op::name: {
        if (Fault f = readName(msg, pos, end, Fault::badRdlength, name); f != Fault::none) return f;
        rdata.append(name.view());
        continue;
      }
      case Op::fixed: n = step->size; break;
      case Op::charString:
        if (pos >= end) return Fault::badRdlength;
        n = 1 + static_cast<std::uint8_t>(msg[pos]);
        break;
      case Op::sized16:
        if (pos + 2 > end) return Fault::badRdlength;
        n = 2 + get16(msg, pos);
        break;
      case Op::rest: n = end - pos; break;
      case Op::end: break;
    }
    if (pos + n > end) return Fault::badRdlength;
    rdata.append(msg.data() + pos, n);
    pos += n;
  }
  return pos == end ? Fault::none : Fault::badRdlength;
}

// Reads one question (RFC 1035 4.1.2). A question cut short after its name,
// after its type or one byte into its class is taken with the missing fields
// 0; the message has then ended.
Fault readQuestion(std::string_view msg, std::size_t& off, Question& q) {
  NameBuf name;
  if (Fault f = readName(msg, off, msg.size(), Fault::shortBuffer, name); f != Fault::none)
    return f;
  q.name.wire.assign(name.view());
  q.qtype = 0;
  q.qclass = 0;
  const std::size_t left = msg.size() - off;
  if (left == 0) return Fault::none;
  if (left == 1) return Fault::overflow16;
  q.qtype = get16(msg, off);
  off += 2;
  if (left < 4) {
    off = msg.size();
    return Fault::none;
  }
  q.qclass = get16(msg, off);
  off += 2;
  return Fault::none;
}

// Reads one resource record (RFC 1035 4.1.3).
Fault readRecord(std::string_view msg, std::size_t& off, Record& rr) {
  NameBuf name;
  if (Fault f = readName(msg, off, msg.size(), Fault::shortBuffer, name); f != Fault::none)
    return f;
  const std::size_t left = msg.size() - off;
  if (left < 4) return Fault::overflow16;    // type, class
  if (left < 8) return Fault::overflow32;    // TTL
  if (left < 10) return Fault::overflow16;   // data length
  rr.name.wire.assign(name.view());
  rr.rtype = get16(msg, off);
  rr.rclass = get16(msg, off + 2);
  rr.ttl = get32(msg, off + 4);
  const std::size_t rdlength = get16(msg, off + 8);
  off += 10;
  if (rdlength > msg.size() - off) return Fault::headerSize;
  if (Fault f = readRdata(msg, off, rdlength, rr.rtype, rr.rdata); f != Fault::none) return f;
  off += rdlength;
  return Fault::none;
}

// Reserving for a count that the header claims would let a tiny message ask
// for megabytes; a record takes at least 11 bytes, a question at least 1.
std::size_t plausible(std::size_t count, std::size_t left, std::size_t minSize) {
  return std::min(count, left / minSize);
}

const Record* firstOpt(const Message& msg) {
  for (const Record& rr : msg.additional)
    if (rr.rtype == type::OPT) return &rr;
  return nullptr;
}

// The wire form as Name holds it: labels of at most 63 octets, ending in the
// root label exactly at the end, at most 255 octets in all.
bool wellFormed(std::string_view wire) {
  if (wire.empty() || wire.size() > kMaxNameWire) return false;
  std::size_t pos = 0;
  for (;;) {
    const auto len = static_cast<std::uint8_t>(wire[pos]);
    if (len == 0) return pos + 1 == wire.size();
    if (len > kMaxLabel) return false;
    pos += 1 + len;
    if (pos >= wire.size()) return false;
  }
}

Error encodeError(const char* text) { return Error(base::ErrKind::encode, text); }

bool special(char c) {
  switch (c) {
    case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

// The fields of TSIG record data (RFC 8945 4.2), as offsets into it.
struct TsigFields {
  std::size_t timeSigned;  // 48-bit time, then the fudge
  std::size_t macSize;     // MAC size, then the MAC
  std::size_t originalId;  // original ID, error, other length and other data
};

Result<TsigFields> parseTsig(const Record& tsig) {
  const Error bad(base::ErrKind::decode, "dns: malformed TSIG record data");
  if (tsig.rtype != type::TSIG) return Error(base::ErrKind::decode, "dns: not a TSIG record");
  std::string_view d = tsig.rdata;
  // The stored data holds its algorithm name uncompressed.
  std::size_t pos = 0;
  for (;;) {
    if (pos >= d.size()) return bad;
    const auto len = static_cast<std::uint8_t>(d[pos]);
    if (len > kMaxLabel) return bad;
    pos += 1 + len;
    if (len == 0) break;
  }
  if (pos > kMaxNameWire) return bad;
  TsigFields f{pos, pos + 8, 0};
  if (f.macSize + 2 > d.size()) return bad;
  f.originalId = f.macSize + 2 + get16(d, f.macSize);
  if (f.originalId + 6 > d.size()) return bad;
  if (f.originalId + 6 + get16(d, f.originalId + 4) != d.size()) return bad;
  return f;
}

}  // namespace

std::string Name::text() const {
  std::string out;
  if (wire.size() <= 1) return ".";
  out.reserve(wire.size() + 8);
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const auto len = static_cast<std::uint8_t>(wire[pos]);
    if (len == 0) break;
    const std::size_t end = std::min(wire.size(), pos + 1 + len);
    for (std::size_t i = pos + 1; i < end; ++i) {
      const char c = wire[i];
      const auto b = static_cast<std::uint8_t>(c);
      if (special(c)) {
        out += '\\';
        out += c;
      } else if (b < 0x21 || b > 0x7E) {
        const char esc[4] = {'\\', static_cast<char>('0' + b / 100),
                             static_cast<char>('0' + b / 10 % 10), static_cast<char>('0' + b % 10)};
        out.append(esc, 4);
      } else {
        out += c;
      }
    }
    out += '.';
    pos = end;
  }
  return out.empty() ? std::string(".") : out;
}

Result<Name> Name::fromText(std::string_view text) {
  auto fail = [](const char* t) { return Result<Name>(Error(base::ErrKind::decode, t)); };
  if (text.empty()) return fail("dns: empty domain name");
  Name n;
  if (text == ".") return n;
  NameBuf buf;
  std::size_t labelStart = 0;  // offset of the current label's length byte
  buf.bytes[0] = 0;
  buf.size = 1;
  // A label byte must leave room for the root label after it.
  auto push = [&](char c) {
    if (buf.size >= kMaxNameWire - 1) return false;
    buf.bytes[buf.size++] = c;
    return true;
  };
  auto endLabel = [&]() -> const char* {
    const std::size_t len = buf.size - labelStart - 1;
    if (len == 0) return "dns: empty label in domain name";
    if (len > kMaxLabel) return "dns: label longer than 63 octets";
    buf.bytes[labelStart] = static_cast<char>(len);
    // The next label's length byte, or the root label at the end.
    if (buf.size >= kMaxNameWire) return "dns: domain name exceeded 255 wire-format octets";
    labelStart = buf.size;
    buf.bytes[buf.size++] = '\0';
    return nullptr;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (const char* err = endLabel()) return fail(err);
      continue;
    }
    if (c == '\\') {
      if (++i >= text.size()) return fail("dns: bad escape in domain name");
      c = text[i];
      if (c >= '0' && c <= '9') {
        if (i + 2 >= text.size()) return fail("dns: bad escape in domain name");
        int v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '9') return fail("dns: bad escape in domain name");
          v = v * 10 + (d - '0');
        }
        if (v > 255) return fail("dns: bad escape in domain name");
        c = static_cast<char>(v);
        i += 2;
      }
    }
    if (!push(c)) return fail("dns: domain name exceeded 255 wire-format octets");
  }
  if (buf.size - labelStart > 1) {  // no final dot: close the last label
    if (const char* err = endLabel()) return fail(err);
  }
  // The last label has been closed by a dot, leaving its placeholder byte:
  // that byte is the root label.
  n.wire.assign(buf.view());
  return n;
}

Error decode(std::string_view wire, Message& out) {
  out.question.clear();
  out.answer.clear();
  out.authority.clear();
  out.additional.clear();
  if (wire.size() < kHeaderSize) {
    out.id = out.flags = out.rcode = 0;
    return faultError(Fault::overflow16);
  }
  out.id = get16(wire, 0);
  const std::uint16_t flags = get16(wire, 2);
  out.flags = flags & 0xFFF0;
  out.rcode = flags & 0x000F;
  if (wire.size() == kHeaderSize) return {};  // all sections empty, whatever the counts

  std::size_t off = kHeaderSize;
  const std::size_t qdcount = get16(wire, 4);
  out.question.reserve(plausible(qdcount, wire.size() - off, 1));
  for (std::size_t i = 0; i < qdcount; ++i) {
    Question& q = out.question.emplace_back();
    if (Fault f = readQuestion(wire, off, q); f != Fault::none) {
      out.question.clear();
      return faultError(f);
    }
  }

  std::vector<Record>* sections[3] = {&out.answer, &out.authority, &out.additional};
  for (int s = 0; s < 3 && off < wire.size(); ++s) {
    std::vector<Record>& records = *sections[s];
    const std::size_t count = get16(wire, 6 + 2 * s);
    records.reserve(plausible(count, wire.size() - off, 11));
    // A message that ends where a record would begin ends every later
    // section there as well.
    for (std::size_t i = 0; i < count && off < wire.size(); ++i) {
      Record& rr = records.emplace_back();
      if (Fault f = readRecord(wire, off, rr); f != Fault::none) {
        out.answer.clear();
        out.authority.clear();
        out.additional.clear();
        return faultError(f);
      }
    }
  }

  // RFC 6891 6.1.3: the OPT TTL's top byte holds the upper eight bits of
  // the 12-bit response code.
  if (const Record* opt = firstOpt(out))
    out.rcode = static_cast<std::uint16_t>(((opt->ttl >> 24) << 4) | out.rcode);
  return {};
}

Result<Message> decode(std::string_view wire) {
  Message m;
  if (Error err = decode(wire, m)) return err;
  return m;
}

Error encode(const Message& msg, std::string& out) {
  out.clear();
  if (msg.rcode > 0xFFF) return encodeError("dns: response code above 4095 cannot be encoded");
  const Record* opt = firstOpt(msg);
  if (msg.rcode > 0xF && opt == nullptr)
    return encodeError("dns: response code above 15 needs an OPT record");
  if (msg.question.size() > kMaxCount || msg.answer.size() > kMaxCount ||
      msg.authority.size() > kMaxCount || msg.additional.size() > kMaxCount)
    return encodeError("dns: more than 65535 entries in a section");

  std::size_t size = kHeaderSize;
  for (const Question& q : msg.question) {
    if (!wellFormed(q.name.wire)) return encodeError("dns: malformed domain name in question");
    size += q.name.wire.size() + 4;
  }
  const std::vector<Record>* sections[3] = {&msg.answer, &msg.authority, &msg.additional};
  for (const auto* records : sections) {
    for (const Record& rr : *records) {
      if (!wellFormed(rr.name.wire)) return encodeError("dns: malformed domain name in record");
      if (rr.rdata.size() > 0xFFFF) return encodeError("dns: record data longer than 65535 octets");
      size += rr.name.wire.size() + 10 + rr.rdata.size();
    }
  }

  out.resize(size);
  char* p = out.data();
  p = put16(p, msg.id);
  p = put16(p, static_cast<std::uint16_t>((msg.flags & 0xFFF0) | (msg.rcode & 0xF)));
  p = put16(p, static_cast<std::uint16_t>(msg.question.size()));
  p = put16(p, static_cast<std::uint16_t>(msg.answer.size()));
  p = put16(p, static_cast<std::uint16_t>(msg.authority.size()));
  p = put16(p, static_cast<std::uint16_t>(msg.additional.size()));
  for (const Question& q : msg.question) {
    p = std::copy(q.name.wire.begin(), q.name.wire.end(), p);
    p = put16(p, q.qtype);
    p = put16(p, q.qclass);
  }
  for (const auto* records : sections) {
    for (const Record& rr : *records) {
      p = std::copy(rr.name.wire.begin(), rr.name.wire.end(), p);
      p = put16(p, rr.rtype);
      p = put16(p, rr.rclass);
      std::uint32_t ttl = rr.ttl;
      if (&rr == opt) ttl = (ttl & 0x00FFFFFF) | (std::uint32_t{msg.rcode} >> 4 << 24);
      p = put32(p, ttl);
      p = put16(p, static_cast<std::uint16_t>(rr.rdata.size()));
      p = std::copy(rr.rdata.begin(), rr.rdata.end(), p);
    }
  }
  return {};
}

Result<std::string> encode(const Message& msg) {
  std::string out;
  if (Error err = encode(msg, out)) return err;
  return out;
}

const Record* lastOpt(const Message& msg) {
  for (auto it = msg.additional.rbegin(); it != msg.additional.rend(); ++it)
    if (it->rtype == type::OPT) return &*it;
  return nullptr;
}

Result<std::uint16_t> tsigError(const Record& tsig) {
  auto f = parseTsig(tsig);
  if (!f) return f.err;
  return get16(tsig.rdata, f.value->originalId + 2);
}

Error tsigClearSignature(Record& tsig) {
  auto parsed = parseTsig(tsig);
  if (!parsed) return parsed.err;
  const TsigFields& f = *parsed.value;
  const std::string_view d = tsig.rdata;
  std::string out;
  out.reserve(d.size() - (f.originalId - f.macSize - 2));
  out.append(d.substr(0, f.timeSigned));
  out.append(6, '\0');                            // time signed
  out.append(d.substr(f.timeSigned + 6, 2));      // fudge
  out.append(2, '\0');                            // MAC size, no MAC
  out.append(d.substr(f.originalId));             // original ID, error, other data
  tsig.rdata = std::move(out);
  return {};
}

}  // namespace dns
