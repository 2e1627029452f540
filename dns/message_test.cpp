/*
 * Exercises the DNS message codec through its public functions, with messages written as hex text
 * that fromHex turns into bytes. Much of it is table-driven: a row struct, a PrintTo that shows
 * the row by name, a TEST_P body that decodes, encodes or parses the row, and an instantiation
 * that uses the row's name in the test's name. Messages at the length and pointer limits are built
 * by helper functions, and whole replies come from two data files matched by entry name. Replaced
 * global allocation functions feed one counter, which the last test reads before and after working
 * on reused buffers.
 */
#include "dns/message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <ostream>
#include <sstream>

// Counts heap allocations, so that a test can hold the decoder to its
// allocation budget on the per-query path.
namespace {
std::atomic<long> gAllocations{0};
}

// Replacing this function at global scope affects the whole test program, including the standard
// library and the test framework. The default array form calls it too, so array allocations are
// counted as well. Relaxed ordering is enough because the counter orders no other memory accesses.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  // This form of operator new may not return null; callers use the result without checking it.
  throw std::bad_alloc();
}
// Must stay paired with the replaced operator new: the memory comes from malloc, so it has to go
// back through free.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is what a compiler may call when it knows the object's size. It needs the same
// replacement, or memory from malloc could reach a different deallocator.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dns {
namespace {

// Collects hex digits in pairs, high half first, and skips other characters, so "c0 00" and "c000"
// give the same two bytes. The letters a to f count as digits wherever they stand, so the text
// can't hold words.
std::string fromHex(std::string_view hex) {
  std::string out;
  // The pending high digit, or -1 when the next digit starts a new byte; 0 can't mark that state
  // because it is a digit's value.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // blanks group the bytes
    if (hi < 0) {
      hi = v;
    } else {
      // The shift binds tighter than the OR: for "c5", hi is 12 and v is 5, giving 192 | 5 = 0xC5.
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  // A digit still pending here has no partner and is left out of the result. The expectation marks
  // the test as failed but still lets the function return, so a typing slip in a row shows up by
  // its text.
  EXPECT_LT(hi, 0) << "odd number of hex digits in " << hex;
  return out;
}

// Gives lower-case digits without blanks. Tests compare binary data in this form so that a failure
// prints readable text; expected values go through fromHex first to drop their grouping blanks and
// letter case.
std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and index
  // before the digit table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Shorthand for expected names that must parse. A bad text fails the running test with its error
// and yields the root name, so the caller can go on without checking a result.
Name name(std::string_view text) {
  auto n = Name::fromText(text);
  EXPECT_TRUE(n) << text << ": " << n.err.text;
  return n ? *n.value : Name{};
}

}  // namespace

// Failed comparisons show the message as its encoding.
void PrintTo(const Message& m, std::ostream* os) {
  // This overload stands in namespace dns itself, outside the unnamed namespace, because the
  // framework finds it by argument-dependent lookup on Message, which does not search an unnamed
  // namespace nested in dns.
  std::string wire;
  // An Error converts to true when there is a fault, so this branch handles messages that encode
  // refuses, such as one with a malformed name, and still prints something useful.
  if (Error err = encode(m, wire)) {
    *os << "<unencodable: " << err.text << ">";
  } else {
    *os << toHex(wire);
  }
}

namespace {

// Turns a row's name into the last part of its test name. The framework accepts letters, digits
// and underscores there and needs the names to be unique within one instantiation.
template <class P>
std::string rowName(const testing::TestParamInfo<P>& i) {
  return i.param.name;
}

// ---------------------------------------------------------------------------
// Decoding rules, one wire message per row.

// Header with ID 0x1234, flags 0x8180 and QD/AN/NS/AR 1/1/0/0, the question
// "a. A IN", and an answer whose owner points at the question name.
#define HDR11 "1234 8180 0001 0001 0000 0000 "
// Macros rather than constants, since adjacent string literals are joined at compile time and rows
// can add their own bytes after them. The trailing blank has no effect on the bytes.
#define QA "016100 0001 0001 "
// The pointer c00c has offset 0xC00C & 0x3FFF = 12, the first byte after the header, where the
// question's name starts. TTL 0xe10 is 3600, and the data is 4 bytes long.
#define ANS_A "c00c 0001 0001 00000e10 0004 c0000201 "

// These texts repeat the ones in the decoder's faultError, and the rows compare them in full, so
// rewording an error means changing both places.
constexpr const char* kShort = "dns: buffer size too small";
constexpr const char* kU16 = "dns: overflow unpacking uint16";
constexpr const char* kU32 = "dns: overflow unpacking uint32";
constexpr const char* kRdlen = "dns: bad rdlength";
constexpr const char* kHdrSize = "dns: overflowing header size";
constexpr const char* kBadRdata = "dns: bad rdata";
constexpr const char* kPointers = "dns: too many compression pointers";
constexpr const char* kTooLong = "dns: domain name exceeded 255 wire-format octets";

// One message and its expected outcome. In rows that expect an error the sections text is left
// empty, since the test returns before it reads that field.
struct DecodeRow {
  const char* name;
  const char* hex;
  const char* err;       // nullptr: decodes
  const char* sections;  // "qd an ns ar" of a decoded message
  // The default of -1 means "not checked". Zero has to stay a real expectation, because a question
  // cut off after its name decodes with type and class 0.
  int qtype = -1;        // of the first question, when checked
  int qclass = -1;
};

// Without this overload the framework would print the struct's raw bytes, which are mostly
// pointers and say nothing about the row.
void PrintTo(const DecodeRow& r, std::ostream* os) { *os << r.name; }

class Decode : public testing::TestWithParam<DecodeRow> {};

// Runs a row either as a failure, matching error kind and exact text, or as a success, matching
// the four section sizes and, if asked, the first question's type and class.
TEST_P(Decode, Rule) {
  const DecodeRow& row = GetParam();
  Message m;
  Error err = decode(fromHex(row.hex), m);
  if (row.err != nullptr) {
    EXPECT_EQ(err.kind, base::ErrKind::decode);
    EXPECT_EQ(err.text, row.err);
    return;
  }
  // Stops here on an unexpected fault, since the counts below would then describe a partly decoded
  // message.
  ASSERT_FALSE(err) << err.text;
  // Joining the four counts into one text lets a single comparison report the whole shape, for
  // example "1 2 0 0".
  std::ostringstream got;
  got << m.question.size() << ' ' << m.answer.size() << ' ' << m.authority.size() << ' '
      << m.additional.size();
  EXPECT_EQ(got.str(), row.sections);
  if (row.qtype >= 0) {
    // Guards the indexing below: with no question decoded, question[0] would be out of bounds.
    ASSERT_FALSE(m.question.empty());
    EXPECT_EQ(m.question[0].qtype, row.qtype);
    EXPECT_EQ(m.question[0].qclass, row.qclass);
  }
}

// The rows pin which fault wins at each cut. After a record's name, 6 bytes left cover type and
// class but not the TTL, so the 32-bit text is expected; 1 or 3 bytes left give the 16-bit text.
// Questions and records differ at the end of a message: a counted question that isn't there is a
// short buffer, while absent records just leave their sections shorter. In record data, a name
// that overruns in place is a bad length, but a pointer leading past the message is a short
// buffer.
INSTANTIATE_TEST_SUITE_P(
    Rows, Decode,
    testing::Values(
        DecodeRow{"empty", "", kU16, ""},
        DecodeRow{"eleven_bytes", "1234 8180 0001 0000 0000 00", kU16, ""},
        DecodeRow{"header_only_whatever_counts", "1234 8180 0001 0003 0002 0001", nullptr,
                  "0 0 0 0"},
        DecodeRow{"full_query", "1234 0100 0001 0000 0000 0000 " QA, nullptr, "1 0 0 0", 1, 1},
        DecodeRow{"second_question_missing", "1234 0100 0002 0000 0000 0000 " QA, kShort, ""},
        DecodeRow{"question_ends_inside_name", "1234 0100 0001 0000 0000 0000 0161", kShort, ""},
        DecodeRow{"question_ends_before_root", "1234 0100 0001 0000 0000 0000 0161 0162", kShort,
                  ""},
        DecodeRow{"question_cut_after_name", "1234 0100 0001 0000 0000 0000 016100", nullptr,
                  "1 0 0 0", 0, 0},
        DecodeRow{"question_cut_into_type", "1234 0100 0001 0000 0000 0000 016100 00", kU16, ""},
        DecodeRow{"question_cut_after_type", "1234 0100 0001 0000 0000 0000 016100 001c",
                  nullptr, "1 0 0 0", 28, 0},
        DecodeRow{"question_cut_into_class", "1234 0100 0001 0000 0000 0000 016100 001c 01",
                  nullptr, "1 0 0 0", 28, 0},
        DecodeRow{"answers_end_before_count", "1234 8180 0001 0003 0000 0000 " QA ANS_A ANS_A,
                  nullptr, "1 2 0 0"},
        DecodeRow{"later_sections_end_too", "1234 8180 0001 0001 0001 0001 " QA ANS_A, nullptr,
                  "1 1 0 0"},
        DecodeRow{"trailing_bytes_ignored", HDR11 QA ANS_A "deadbeef 0000", nullptr, "1 1 0 0"},
        DecodeRow{"record_ends_inside_name", HDR11 QA "0362", kShort, ""},
        DecodeRow{"record_ends_inside_pointer", HDR11 QA "c0", kShort, ""},
        DecodeRow{"record_ends_inside_type", HDR11 QA "c00c 00", kU16, ""},
        DecodeRow{"record_ends_inside_class", HDR11 QA "c00c 0001 00", kU16, ""},
        DecodeRow{"record_ends_inside_ttl", HDR11 QA "c00c 0001 0001 0000", kU32, ""},
        DecodeRow{"record_ends_inside_rdlength", HDR11 QA "c00c 0001 0001 00000e10 00", kU16,
                  ""},
        DecodeRow{"rdata_past_end", HDR11 QA "c00c 0001 0001 00000e10 0004 c00002", kHdrSize, ""},
        DecodeRow{"a_without_data", HDR11 QA "c00c 0001 0001 00000e10 0000", nullptr, "1 1 0 0"},
        DecodeRow{"cname_without_data", HDR11 QA "c00c 0005 0001 00000e10 0000", nullptr,
                  "1 1 0 0"},
        DecodeRow{"a_three_bytes", HDR11 QA "c00c 0001 0001 00000e10 0003 c00002 01", kRdlen, ""},
        DecodeRow{"a_five_bytes", HDR11 QA "c00c 0001 0001 00000e10 0005 c000020101", kRdlen, ""},
        DecodeRow{"aaaa_four_bytes", HDR11 QA "c00c 001c 0001 00000e10 0004 c0000201", kRdlen,
                  ""},
        DecodeRow{"cname_byte_after_name", HDR11 QA "c00c 0005 0001 00000e10 0003 c00c 00",
                  kRdlen, ""},
        DecodeRow{"cname_name_runs_past_rdata", HDR11 QA "c00c 0005 0001 00000e10 0002 0162 00",
                  kRdlen, ""},
        DecodeRow{"cname_pointer_runs_past_rdata", HDR11 QA "c00c 0005 0001 00000e10 0001 c00c",
                  kRdlen, ""},
        DecodeRow{"mx_without_exchange", HDR11 QA "c00c 000f 0001 00000e10 0002 000a", kRdlen,
                  ""},
        DecodeRow{"soa_fixed_fields_short",
                  HDR11 QA "c00c 0006 0001 00000e10 0008 c00c c00c 00000001", kRdlen, ""},
        DecodeRow{"rdata_pointer_past_message", HDR11 QA "c00c 0005 0001 00000e10 0002 c0ff",
                  kShort, ""},
        DecodeRow{"label_type_01", "1234 0100 0001 0000 0000 0000 4161 00 0001 0001", kBadRdata,
                  ""},
        DecodeRow{"label_type_10", "1234 0100 0001 0000 0000 0000 8161 00 0001 0001", kBadRdata,
                  ""},
        DecodeRow{"label_type_01_in_rdata", HDR11 QA "c00c 0005 0001 00000e10 0002 4000",
                  kBadRdata, ""},
        DecodeRow{"pointer_past_end", "1234 0100 0001 0000 0000 0000 c0ff 0001 0001", kShort, ""},
        DecodeRow{"pointer_to_itself", "1234 0100 0001 0000 0000 0000 c00c 0001 0001", kPointers,
                  ""},
        DecodeRow{"pointer_loop_of_two", "1234 0100 0001 0000 0000 0000 c00e c00c 0001 0001",
                  kPointers, ""},
        // The question's name lies in the bytes after it.
        DecodeRow{"forward_pointer", "1234 0100 0001 0000 0000 0000 c012 0001 0001 016100",
                  nullptr, "1 0 0 0", 1, 1}),
    rowName<DecodeRow>);

// A name whose wire form before the root label has `total` octets: labels
// of 63 and one shorter label. With `viaPointer` the first label is in the
// question and the rest is reached through a pointer to the bytes after it.
std::string longNameQuery(std::size_t total, bool viaPointer) {
  // Labels are kept as separate strings, each with its length byte, so that the first can be
  // placed apart from the rest when a pointer is wanted.
  std::vector<std::string> labels;
  for (std::size_t left = total; left > 0;) {
    // A label costs its length plus one byte. For a total of 254, three labels of 63 use 192 and
    // leave 62, so the last has 61 characters; for 255 the last has 62. The total must not be one
    // more than a multiple of 64, as the last octet would then become a zero length byte that ends
    // the name early.
    const std::size_t len = left > 64 ? 63 : left - 1;
    labels.push_back(std::string(1, static_cast<char>(len)) + std::string(len, 'x'));
    left -= len + 1;
  }
  std::string msg = fromHex("1234 0100 0001 0000 0000 0000");
  if (!viaPointer) {
    for (const auto& l : labels) msg += l;
    // The root label, then type A and class IN, directly after the labels.
    return msg + fromHex("00 0001 0001");
  }
  // The pointer's low byte is a placeholder at first, because the target depends on how long the
  // message is once the question is complete.
  msg += labels[0] + fromHex("c0 00 0001 0001");
  // The last six bytes are the two of the pointer and four of type and class, so size - 5 is the
  // pointer's low byte. With a first label of 63 the message is 12 + 64 + 6 = 82 bytes here, and
  // 82 is stored. This must happen before the loop below appends the other labels, or the offset
  // would be wrong; it also has to fit one byte, as the high byte stays c0.
  msg[msg.size() - 5] = static_cast<char>(msg.size());  // the rest starts after the question
  for (std::size_t i = 1; i < labels.size(); ++i) msg += labels[i];
  return msg + fromHex("00");
}

// The total counts length bytes and labels but not the root label, which adds one more octet to
// the decoded name.
struct LengthRow {
  const char* name;
  std::size_t total;
  bool viaPointer;
  const char* err;
};

void PrintTo(const LengthRow& r, std::ostream* os) { *os << r.name; }

class NameLength : public testing::TestWithParam<LengthRow> {};

// Checks that the limit applies to the expanded name, whether its labels lie together or partly
// behind a pointer. At 254 the root label becomes octet 255 and fits; at 255 the last label is
// refused.
TEST_P(NameLength, LimitIs254BeforeRoot) {
  const LengthRow& row = GetParam();
  auto got = decode(longNameQuery(row.total, row.viaPointer));
  if (row.err != nullptr) {
    EXPECT_EQ(got.err.text, row.err);
    return;
  }
  ASSERT_TRUE(got) << got.err.text;
  EXPECT_EQ(got.value->question.at(0).name.wire.size(), row.total + 1);
  // Type 1 shows that reading resumed at the right place. In the pointer rows that is straight
  // after the pointer, not after the labels it leads to.
  EXPECT_EQ(got.value->question[0].qtype, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, NameLength,
                         testing::Values(LengthRow{"octets_254", 254, false, nullptr},
                                         LengthRow{"octets_255", 255, false, kTooLong},
                                         LengthRow{"octets_254_via_pointer", 254, true, nullptr},
                                         LengthRow{"octets_255_via_pointer", 255, true, kTooLong}),
                         rowName<LengthRow>);

// The question's name is a pointer to the last of a chain of pointers that
// ends in the name "a.": `pointers` pointers are followed in all.
std::string pointerChainQuery(int pointers) {
  // The question's pointer is at offset 12, its type and class take 14 to 17, and the name "a."
  // starts at 18. Further pointers are appended from offset 21, where they are trailing bytes that
  // no section count covers.
  std::string msg = fromHex("1234 0100 0001 0000 0000 0000 c000 0001 0001 016100");
  std::size_t last = 18;
  // Starts at 1 because the question's own pointer is part of the count: 126 pointers means 125
  // appended ones plus that one.
  for (int i = 1; i < pointers; ++i) {
    const std::size_t at = msg.size();
    // The high bits are needed, as the chain grows past offset 255: with 126 pointers the last one
    // appended is at 21 + 2 * 124 = 269, or 0x10D, stored as c1 0d.
    msg += static_cast<char>(0xC0 | (last >> 8));
    msg += static_cast<char>(last & 0xFF);
    last = at;
  }
  // Aims the question at the newest link, known once the loop is done. Each link points back to
  // the one before it, down to the name at 18.
  msg[12] = static_cast<char>(0xC0 | (last >> 8));
  msg[13] = static_cast<char>(last & 0xFF);
  return msg;
}

// The second chain ends in a valid name too and still fails, which shows that the decoder counts
// pointers instead of detecting repeated offsets.
TEST(DecodePointers, AtMost126AreFollowed) {
  auto ok = decode(pointerChainQuery(126));
  ASSERT_TRUE(ok) << ok.err.text;
  EXPECT_EQ(ok.value->question.at(0).name, name("a."));
  EXPECT_EQ(decode(pointerChainQuery(127)).err.text, kPointers);
}

// ---------------------------------------------------------------------------
// What a failed decode leaves behind for the FORMERR reply.

struct PartialRow {
  // Holds what the header fields should be after the fault. The flags value excludes the low four
  // bits, which are expected in rcode: 0x8183 splits into 0x8180 and 3.
  const char* name;
  const char* hex;
  std::uint16_t id, flags, rcode;
  const char* question;  // nullptr: no question kept
};

void PrintTo(const PartialRow& r, std::ostream* os) { *os << r.name; }

class DecodeFailure : public testing::TestWithParam<PartialRow> {};

TEST_P(DecodeFailure, KeepsHeaderAndWholeQuestion) {
  const PartialRow& row = GetParam();
  Message m;  // filled by an earlier message, as a reused buffer would be
  // This first message fills the question, answer and authority sections, so anything that the
  // failing decode doesn't clear shows up in the checks below.
  ASSERT_FALSE(decode(fromHex("0bad 8180 0001 0001 0001 0000 " QA ANS_A ANS_A), m));
  // True means an error was returned, so this requires the row's message to fail.
  ASSERT_TRUE(decode(fromHex(row.hex), m));
  EXPECT_EQ(m.id, row.id);
  EXPECT_EQ(m.flags, row.flags);
  EXPECT_EQ(m.rcode, row.rcode);
  if (row.question == nullptr) {
    EXPECT_TRUE(m.question.empty());
  } else {
    ASSERT_EQ(m.question.size(), 1u);
    EXPECT_EQ(m.question[0].name.text(), row.question);
    // Rows that expect a kept question must use type MX (000f), which differs from the A question
    // of the first message and so can't be mistaken for a leftover.
    EXPECT_EQ(m.question[0].qtype, type::MX);
  }
  // Holds even when some records decoded well before the fault: in the last row the OPT record is
  // read, then dropped together with the broken A record behind it.
  EXPECT_TRUE(m.answer.empty() && m.authority.empty() && m.additional.empty());
}

// With fewer than 12 bytes even the ID is zeroed. A fault in a second question discards the first
// as well. In the last row the OPT record carries extended bits worth 16, but the expected code is
// 0 because merging takes place after all sections have been read.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeFailure,
    testing::Values(
        PartialRow{"short_header", "1234 8183 00", 0, 0, 0, nullptr},
        PartialRow{"bad_question_name", "1234 0130 0001 0000 0000 0000 4161 00 000f 0001", 0x1234,
                   0x0130, 0, nullptr},
        PartialRow{"second_question_missing", "1234 0100 0002 0000 0000 0000 016100 000f 0001",
                   0x1234, 0x0100, 0, nullptr},
        // The OPT record is never reached: only the header's four bits.
        PartialRow{"bad_answer", "1234 8183 0001 0001 0000 0001 0378797a00 000f 0001 c00c 0001",
                   0x1234, 0x8180, 3, "xyz."},
        PartialRow{"bad_additional",
                   "1234 0100 0001 0000 0000 0002 016100 000f 0001 "
                   "00 0029 1000 01000000 0000 c00c 0001 0001 00000000 0003 000000",
                   0x1234, 0x0100, 0, "a."}),
    rowName<PartialRow>);

// ---------------------------------------------------------------------------
// Record data of the types that carry names: names expanded, the rest kept.

struct RdataRow {
  // In the hex text P is free to act as a marker because it isn't a hex digit. The digits before
  // and after it must form whole bytes, since each piece is converted separately.
  const char* name;
  std::uint16_t rtype;
  const char* rdata;  // hex; P stands for a pointer to the question's name
};

void PrintTo(const RdataRow& r, std::ostream* os) { *os << r.name; }

class RdataNames : public testing::TestWithParam<RdataRow> {};

// Builds the same record data twice, once with pointers for the message and once with the name
// written out as the expected result. For "000a P" the message carries 000a c00c, 4 bytes, and the
// decoded data must be 000a plus the 14-byte name, 16 bytes.
TEST_P(RdataNames, PointersExpanded) {
  const RdataRow& row = GetParam();
  const std::string qname = fromHex("0474617267 076578616d706c65 00");  // targ.example.
  std::string wireData, wantData;
  for (std::string_view rest = row.rdata; !rest.empty();) {
    const std::size_t p = rest.find('P');
    // When no P is left, p is npos and substr takes the whole remainder.
    wireData += fromHex(rest.substr(0, p));
    wantData += fromHex(rest.substr(0, p));
    // Needed to end the loop: npos + 1 wraps to 0, so the remove_prefix below would drop nothing
    // and the same piece would be added again and again.
    if (p == std::string_view::npos) break;
    // Offset 12 again, which is where the question's name is placed when the message is put
    // together.
    wireData += fromHex("c00c");
    wantData += qname;
    rest.remove_prefix(p + 1);
  }
  // Ends with the start of the answer, whose owner name is also a pointer to the question's name.
  // Type, class, TTL and data length follow in wire order.
  std::string msg = fromHex("1234 8180 0001 0001 0000 0000") + qname + fromHex("00ff 0001 c00c");
  msg += static_cast<char>(row.rtype >> 8);
  msg += static_cast<char>(row.rtype & 0xFF);
  msg += fromHex("0001 00000e10");
  // The data length counts the compressed bytes in the message, not the longer expanded data.
  msg += static_cast<char>(wireData.size() >> 8);
  msg += static_cast<char>(wireData.size() & 0xFF);
  msg += wireData;

  auto m = decode(msg);
  ASSERT_TRUE(m) << m.err.text;
  const Record& rr = m.value->answer.at(0);
  EXPECT_EQ(toHex(rr.rdata), toHex(wantData));
  EXPECT_EQ(rr.name, Name{qname});

  // The expanded record goes out with no pointer and comes back the same.
  auto again = encode(*m.value);
  ASSERT_TRUE(again) << again.err.text;
  // Rows without a P are excluded, as their data may contain the bytes c00c as plain content that
  // has to survive encoding.
  if (std::string_view(row.rdata).find('P') != std::string_view::npos) {
    EXPECT_EQ(again.value->find(fromHex("c00c")), std::string::npos);
  }
  auto back = decode(*again.value);
  ASSERT_TRUE(back) << back.err.text;
  // Compares whole messages rather than bytes, because the encoded form is longer than the
  // compressed one it came from.
  EXPECT_EQ(*back.value, *m.value);
}

// Some rows mix a literal label with a pointer, such as SOA's second name: the label "hostmaster"
// and then a pointer. The rows without a signature or a bitmap check that a trailing part of
// length zero is accepted, and the NAPTR row includes an empty character string.
INSTANTIATE_TEST_SUITE_P(
    Rows, RdataNames,
    testing::Values(
        RdataRow{"ns", 2, "P"}, RdataRow{"md", 3, "P"}, RdataRow{"mf", 4, "P"},
        RdataRow{"cname", 5, "P"},
        RdataRow{"soa", 6, "P 0a686f73746d6173746572 P 00000001 00000002 00000003 00000004 00000005"},
        RdataRow{"mb", 7, "P"}, RdataRow{"mg", 8, "P"}, RdataRow{"mr", 9, "P"},
        RdataRow{"ptr", 12, "P"}, RdataRow{"minfo", 14, "P 01 62 P"},
        RdataRow{"mx", 15, "000a P"}, RdataRow{"rp", 17, "P P"}, RdataRow{"afsdb", 18, "0001 P"},
        RdataRow{"rt", 21, "0002 P"}, RdataRow{"px", 26, "000a P 03 6d6170 P"},
        RdataRow{"srv", 33, "0001 0002 13c4 0373 6970 P"},
        RdataRow{"naptr", 35, "0064 000a 0153 0753 49502b44 3255 00 P"},
        RdataRow{"kx", 36, "0005 P"}, RdataRow{"dname", 39, "P"},
        RdataRow{"rrsig", 46,
                 "0001 0d 02 00000e10 65b9ffff 65914000 3039 P a1b2c3d4e5f60718"},
        RdataRow{"rrsig_empty_signature", 46, "0001 0d 02 00000e10 65b9ffff 65914000 3039 P"},
        RdataRow{"nsec", 47, "P 000662000000000003"}, RdataRow{"nsec_no_bitmap", 47, "P"},
        RdataRow{"tsig", 250, "P 000065a1b2c3 012c 0004 deadbeef 1234 0000 0002 abcd"},
        // Types that carry no names keep pointer-like bytes as they are.
        RdataRow{"txt_kept", 16, "02c00c"}, RdataRow{"unknown_type_kept", 65280, "c00c"}),
    rowName<RdataRow>);

// Both records lie wholly inside their messages, so the fault comes from the layout and not from
// the message's end. In the first, 6 bytes remain after the name where time and fudge need 8. In
// the second, the MAC size asks for 2 + 8 bytes and 4 are left.
TEST(RdataNames, TsigWithoutItsFixedFieldsFails) {
  // An algorithm name and a time, but no fudge, MAC or other fields.
  EXPECT_EQ(decode(fromHex(HDR11 QA "c00c 00fa 00ff 00000000 0008 c00c 000065a1b2c3")).err.text,
            kRdlen);
  // A MAC size that runs past the data.
  EXPECT_EQ(decode(fromHex(HDR11 QA "c00c 00fa 00ff 00000000 000e c00c 000065a1b2c3 012c 0008 "
                                    "dead"))
                .err.text,
            kRdlen);
}

// ---------------------------------------------------------------------------
// Real replies: the compressed corpus expands to exactly what dnspython
// renders without compression, and the uncompressed one comes back byte for
// byte.

struct CorpusEntry {
  std::string name;
  std::string compressed;
  std::string uncompressed;
};

void PrintTo(const CorpusEntry& r, std::ostream* os) { *os << r.name; }

// Each entry is one line: a name, a blank, then hex up to the line's end. Empty lines and lines
// starting with # are skipped. A file that can't be opened gives an empty list rather than an
// error, and CorpusContent is what reports that.
std::vector<std::pair<std::string, std::string>> readCorpus(const char* file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(std::string(BRELVANE_TEST_DATA) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find(' ');
    // Cuts at the first blank, so the name can't contain one, while further blanks in the hex are
    // harmless.
    out.emplace_back(line.substr(0, sp), fromHex(line.substr(sp + 1)));
  }
  return out;
}

// Joins the two files by entry name, so their order may differ. An entry found in one file alone
// yields no test.
std::vector<CorpusEntry> corpus() {
  std::vector<CorpusEntry> out;
  auto compressed = readCorpus("dns_replies_compressed.hex");
  auto uncompressed = readCorpus("dns_replies_uncompressed.hex");
  for (auto& [n, c] : compressed)
    for (auto& [un, u] : uncompressed)
      if (un == n) out.push_back({n, c, u});
  return out;
}

class Corpus : public testing::TestWithParam<CorpusEntry> {};

// A signed reply's MAC covers its own rendering, so the two renderings
// differ there; everything else must match.
void clearSignatures(Message& m) {
  for (Record& rr : m.additional)
    if (rr.rtype == type::TSIG) {
      // The macro returns from this helper alone, which is why the helper returns void; the
      // calling test carries on with its comparisons after a failure.
      ASSERT_FALSE(tsigClearSignature(rr));
    }
}

// Checks three things: the uncompressed wire comes back byte for byte, the compressed one survives
// a decode, encode and decode unchanged, and both describe the same message once their signatures
// are cleared.
TEST_P(Corpus, RoundTrip) {
  const CorpusEntry& e = GetParam();
  auto un = decode(e.uncompressed);
  ASSERT_TRUE(un) << un.err.text;
  auto unWire = encode(*un.value);
  ASSERT_TRUE(unWire) << unWire.err.text;
  EXPECT_EQ(toHex(*unWire.value), toHex(e.uncompressed));

  auto c = decode(e.compressed);
  ASSERT_TRUE(c) << c.err.text;
  auto cWire = encode(*c.value);
  ASSERT_TRUE(cWire) << cWire.err.text;
  auto back = decode(*cWire.value);
  ASSERT_TRUE(back) << back.err.text;
  EXPECT_EQ(*back.value, *c.value);

  // Works on copies so that clearing the signatures leaves the decoded results as they were.
  Message expanded = *c.value, full = *un.value;
  clearSignatures(expanded);
  clearSignatures(full);
  EXPECT_EQ(expanded, full);
  EXPECT_EQ(toHex(*encode(expanded).value), toHex(*encode(full).value));
}

// The corpus is read while the tests are being registered, and entry names go straight into test
// names, so the data files have to use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, Corpus, testing::ValuesIn(corpus()),
                         [](const auto& i) { return i.param.name; });

// Checks meaning where RoundTrip checks consistency: a codec that misread a field the same way in
// both renderings would pass there but not here.
TEST(CorpusContent, ReadsAsPresented) {
  std::map<std::string, Message> byName;
  for (const CorpusEntry& e : corpus()) {
    auto m = decode(e.compressed);
    ASSERT_TRUE(m) << e.name << ": " << m.err.text;
    byName[e.name] = *m.value;
  }
  // Must come before the lookups below, as operator[] on a map inserts an empty message for an
  // absent name. This is also the check that fails when the data files aren't found.
  ASSERT_TRUE(byName.count("cname_chain_edns") && byName.count("escaped_labels") &&
              byName.count("badvers_extended_rcode") && byName.count("tsig_signed") &&
              byName.count("nxdomain_soa"))
      << "corpus files missing under " << BRELVANE_TEST_DATA;

  // The reference stays valid through the later operator[] calls, since inserting into a std::map
  // doesn't move its elements.
  const Message& chain = byName["cname_chain_edns"];
  EXPECT_EQ(chain.question.at(0).name.text(), "www.Example.com.");
  // A CNAME's data is just a name, so once expanded it equals the name's wire form, letter case
  // included.
  EXPECT_EQ(chain.answer.at(0).rdata, name("web.Example.com.").wire);
  EXPECT_EQ(toHex(chain.answer.at(1).rdata), "5db8d822");
  ASSERT_NE(lastOpt(chain), nullptr);
  // In an OPT record the class field carries the advertised UDP payload size.
  EXPECT_EQ(lastOpt(chain)->rclass, 1232);

  // Three labels: "a.b", "we ird@" and "example". The escapes keep the dot inside the first label
  // apart from the separators.
  EXPECT_EQ(byName["escaped_labels"].question.at(0).name.text(), "a\\.b.we\\ ird\\@.example.");
  EXPECT_EQ(byName["badvers_extended_rcode"].rcode, 16);
  EXPECT_EQ(byName["nxdomain_soa"].rcode, rcode::nxDomain);

  const Message& signedReply = byName["tsig_signed"];
  ASSERT_FALSE(signedReply.additional.empty());
  // A TSIG record comes last in the additional section (RFC 8945 5.1).
  const Record& tsig = signedReply.additional.back();
  auto err = tsigError(tsig);
  ASSERT_TRUE(err) << err.err.text;
  EXPECT_EQ(*err.value, 0);
  EXPECT_EQ(tsig.name, name("key.example."));
}

// ---------------------------------------------------------------------------
// Encoding.

TEST(Encode, WritesHeaderAndSectionsInFull) {
  // The expected flags word is 0x8180 from the three flags with code 3 in the low bits, 0x8183.
  // The name "example.com" is written out again in the CNAME's owner and target instead of being
  // shared, and the target's length is 2 + 8 + 4 + 1 = 15, or 000f.
  Message m;
  m.id = 0xbeef;
  m.flags = flag::qr | flag::rd | flag::ra | 0x000F;  // stray rcode bits in flags are not used
  m.rcode = rcode::nxDomain;
  m.question.push_back({name("Example.COM"), type::A, 1});
  m.answer.push_back({name("example.com."), type::CNAME, 1, 300, name("b.example.com").wire});
  m.authority.push_back({name("."), type::NS, 1, 7, name("a.root").wire});
  m.additional.push_back({name("a.root."), type::A, 1, 0x01020304, fromHex("7f000001")});
  auto wire = encode(m);
  ASSERT_TRUE(wire) << wire.err.text;
  EXPECT_EQ(toHex(*wire.value), toHex(fromHex(
                                    "beef 8183 0001 0001 0001 0001"
                                    "074578616d706c6503434f4d00 0001 0001"
                                    "076578616d706c6503636f6d00 0005 0001 0000012c 000f"
                                    "  0162076578616d706c6503636f6d00"
                                    "00 0002 0001 00000007 0008 0161 04726f6f74 00"
                                    "0161 04726f6f74 00 0001 0001 01020304 0004 7f000001")));
}

TEST(Encode, ReplacesBufferContents) {
  Message m;
  m.id = 7;
  // Longer than the 12 bytes of an empty message, so leftovers would show at the end of the
  // output.
  std::string out = "left over from an earlier message";
  ASSERT_FALSE(encode(m, out));
  EXPECT_EQ(toHex(out), "000700000000000000000000");
}

struct RcodeRow {
  const char* name;
  std::uint16_t rcode;
  // A signed type so that -1 can mean "no OPT record"; input TTLs in the rows therefore stay below
  // 0x80000000.
  int optTtl;           // -1: no OPT record
  // Just its being null or not matters. The failing rows hold an empty text, and the test checks
  // the error's kind and its "dns: " prefix instead of the wording.
  const char* err;      // nullptr: encodes
  std::uint16_t flags;  // written flags word
  std::uint32_t ttl;    // written OPT TTL
};

void PrintTo(const RcodeRow& r, std::ostream* os) { *os << r.name; }

class EncodeRcode : public testing::TestWithParam<RcodeRow> {};

// RFC 6891 6.1.3: the low four bits go in the header, the upper eight in the
// top byte of the OPT TTL; decoding merges them back.
TEST_P(EncodeRcode, SplitAndMerge) {
  const RcodeRow& row = GetParam();
  Message m;
  m.flags = flag::qr;
  m.rcode = row.rcode;
  m.question.push_back({name("a."), type::A, 1});
  if (row.optTtl >= 0)
    m.additional.push_back({Name{}, type::OPT, 1232, static_cast<std::uint32_t>(row.optTtl), ""});
  std::string out = "stale";
  Error err = encode(m, out);
  if (row.err != nullptr) {
    EXPECT_EQ(err.kind, base::ErrKind::encode);
    EXPECT_EQ(err.text.rfind("dns: ", 0), 0u) << err.text;
    // The buffer starts as "stale" and must be empty after a refusal, so a caller can't send the
    // previous message by mistake.
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_FALSE(err) << err.text;
  // Bytes 2 and 3 hold the flags word. The casts keep a byte such as 0x80 from being sign-extended
  // before the shift.
  EXPECT_EQ(static_cast<unsigned char>(out[2]) << 8 | static_cast<unsigned char>(out[3]),
            row.flags);
  auto back = decode(out);
  ASSERT_TRUE(back) << back.err.text;
  EXPECT_EQ(back.value->rcode, row.rcode);
  if (row.optTtl >= 0) {
    EXPECT_EQ(back.value->additional.at(0).ttl, row.ttl);
  }
}

// For code 16 the header gets 0 and the OPT TTL 0x00008000 becomes 0x01008000. Code 4095 is 0xFFF:
// low bits 0xF make the word 0x800F, and the upper 0xFF fills the TTL's top byte. Code 2 with a
// TTL of 0x05008000 must clear the old 5, or decoding would read back 0x52.
INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeRcode,
    testing::Values(RcodeRow{"plain_without_opt", 3, -1, nullptr, 0x8003, 0},
                    RcodeRow{"plain_clears_stale_opt_bits", 2, 0x05008000, nullptr, 0x8002,
                             0x00008000},
                    RcodeRow{"badvers", 16, 0x00008000, nullptr, 0x8000, 0x01008000},
                    RcodeRow{"largest", 4095, 0, nullptr, 0x800F, 0xFF000000},
                    RcodeRow{"above_4095", 4096, 0, "", 0, 0},
                    RcodeRow{"extended_without_opt", 16, -1, "", 0, 0},
                    RcodeRow{"largest_without_opt", 4095, -1, "", 0, 0}),
    rowName<RcodeRow>);

// Decoding and encoding both use the first OPT record for the code, while lastOpt searches from
// the end, so the two can refer to different records. The code here is (1 << 4) | 0 = 16, and the
// second record's 7 plays no part.
TEST(EncodeRcode, FirstOptCarriesTheExtendedBits) {
  // Two OPT records: the first holds extended rcode 1, the second 7.
  const std::string wire = fromHex(
      "1234 8000 0000 0000 0000 0002"
      "00 0029 1000 01000000 0000"
      "00 0029 0200 07000000 0000");
  auto m = decode(wire);
  ASSERT_TRUE(m) << m.err.text;
  EXPECT_EQ(m.value->rcode, 16);
  EXPECT_EQ(lastOpt(*m.value), &m.value->additional[1]);
  EXPECT_EQ(lastOpt(*m.value)->rclass, 512);
  EXPECT_EQ(toHex(*encode(*m.value).value), toHex(wire));

  // 0x2F puts F in the header and 2 in the first OPT's top byte. The second record keeps its 7,
  // because encode compares record addresses and not types.
  m.value->rcode = 0x2F;  // split into the first OPT only
  EXPECT_EQ(toHex(*encode(*m.value).value),
            toHex(fromHex("1234 800F 0000 0000 0000 0002"
                          "00 0029 1000 02000000 0000"
                          "00 0029 0200 07000000 0000")));
}

// Name is a plain aggregate, so a test can store bytes that fromText would not produce. The last
// entry has valid labels and fails on length alone: 255 octets plus the root label make 256.
TEST(Encode, RefusesWhatCannotBeWritten) {
  const std::pair<const char*, std::string> badNames[] = {
      {"empty", ""},
      {"no_root", fromHex("0161")},
      {"byte_after_root", fromHex("016100 00")},
      {"label_of_64", std::string(1, '\x40') + std::string(64, 'x') + '\0'},
      {"pointer", fromHex("c00c")},
      {"256_octets", longNameQuery(255, false).substr(12, 256)},
  };
  for (const auto& [label, wire] : badNames) {
    SCOPED_TRACE(label);
    Message m;
    m.question.push_back({Name{wire}, type::A, 1});
    EXPECT_EQ(encode(m).err.kind, base::ErrKind::encode);
    // Without this the bad question would be refused first, and the check of the record's owner
    // name would never run.
    m.question.clear();
    m.answer.push_back({Name{wire}, type::A, 1, 0, ""});
    EXPECT_EQ(encode(m).err.kind, base::ErrKind::encode);
  }
  Message big;
  // The data length field has 16 bits, so 65535 bytes is the most it can describe. Both sides of
  // that limit are tried.
  big.answer.push_back({Name{}, type::TXT, 1, 0, std::string(65536, 'x')});
  EXPECT_EQ(encode(big).err.kind, base::ErrKind::encode);
  big.answer[0].rdata.resize(65535);
  EXPECT_TRUE(encode(big));
}

// ---------------------------------------------------------------------------
// Presentation form.

struct TextRow {
  const char* name;
  const char* wire;
  const char* text;
};

void PrintTo(const TextRow& r, std::ostream* os) { *os << r.name; }

class NameText : public testing::TestWithParam<TextRow> {};

// Tests both directions from one row, so each text must be exactly what text() writes; accepted
// alternative spellings belong in the fromText rows below.
TEST_P(NameText, EscapesAndParsesBack) {
  const TextRow& row = GetParam();
  const Name n{fromHex(row.wire)};
  EXPECT_EQ(n.text(), row.text);
  auto parsed = Name::fromText(row.text);
  ASSERT_TRUE(parsed) << parsed.err.text;
  EXPECT_EQ(toHex(parsed.value->wire), toHex(n.wire));
}

// The edges of printable ASCII are covered: 0x21 and 0x7E appear as they are, while 0x1F becomes
// \031 and 0x7F becomes \127. A blank gets a plain backslash because it is on the list of special
// characters, which is looked at before the range.
INSTANTIATE_TEST_SUITE_P(
    Rows, NameText,
    testing::Values(TextRow{"root", "00", "."},
                    TextRow{"case_kept", "03 577777 07 4578616d706c65 03 636f6d 00",
                            "Www.Example.com."},
                    TextRow{"dot_in_label", "03 612e62 00", "a\\.b."},
                    TextRow{"space", "03 612062 00", "a\\ b."},
                    TextRow{"specials", "08 27403b2829225c00 00", R"(\'\@\;\(\)\"\\\000.)"},
                    TextRow{"control_and_high_bytes", "04 00091f7f 02 80ff 00",
                            "\\000\\009\\031\\127.\\128\\255."},
                    TextRow{"printable_edges", "04 21 2d 7e 2a 00", "!-~*."},
                    TextRow{"underscore_service", "04 5f736970 04 5f746370 00", "_sip._tcp."}),
    rowName<TextRow>);

struct FromTextRow {
  const char* name;
  const char* text;
  const char* wire;  // nullptr: fails
};

void PrintTo(const FromTextRow& r, std::ostream* os) { *os << r.name; }

class NameFromText : public testing::TestWithParam<FromTextRow> {};

// Covers input that text() would not write itself, and input that must be refused.
TEST_P(NameFromText, Parses) {
  const FromTextRow& row = GetParam();
  auto got = Name::fromText(row.text);
  if (row.wire == nullptr) {
    EXPECT_FALSE(got);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.err.text.rfind("dns: ", 0), 0u) << got.err.text;
    return;
  }
  ASSERT_TRUE(got) << got.err.text;
  EXPECT_EQ(toHex(got.value->wire), toHex(fromHex(row.wire)));
}

// An escaped dot doesn't close a label: "a\." is one label of two characters, closed by the end of
// the text. Decimal escapes need three digits and a value up to 255, so "\065b" gives the bytes 41
// 62, while "\256" and "\25" at the end fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, NameFromText,
    testing::Values(FromTextRow{"no_final_dot", "a.bc", "0161 026263 00"},
                    FromTextRow{"decimal_escape_of_printable", "\\065b", "02 4162 00"},
                    FromTextRow{"escaped_plain_char", "\\a\\-", "02 612d 00"},
                    FromTextRow{"escaped_final_dot", "a\\.", "02 612e 00"},
                    FromTextRow{"empty", "", nullptr},
                    FromTextRow{"empty_label", "a..b", nullptr},
                    FromTextRow{"leading_dot", ".a", nullptr},
                    FromTextRow{"short_decimal_escape", "a\\25", nullptr},
                    FromTextRow{"decimal_escape_above_255", "\\256", nullptr},
                    FromTextRow{"decimal_escape_with_letter", "\\2a5", nullptr},
                    FromTextRow{"trailing_backslash", "a\\", nullptr}),
    rowName<FromTextRow>);

TEST(NameFromText, LengthLimits) {
  const std::string l63(63, 'x');
  EXPECT_TRUE(Name::fromText(l63 + "."));
  EXPECT_FALSE(Name::fromText(l63 + "x."));
  // 3 x (1 + 63) + (1 + 61) = 254 octets before the root: the longest name.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
  auto ok = Name::fromText(longest);
  ASSERT_TRUE(ok) << ok.err.text;
  EXPECT_EQ(ok.value->wire.size(), 255u);
  EXPECT_EQ(ok.value->text(), longest + ".");
  EXPECT_TRUE(Name::fromText(longest + "."));
  // One more character would take the octet kept for the root label. In the next check the extra
  // dot still fits, as its placeholder is octet 255, but the "y" after it doesn't.
  EXPECT_EQ(Name::fromText(longest + "y").err.text, kTooLong);
  EXPECT_FALSE(Name::fromText(longest + ".y"));
}

// ---------------------------------------------------------------------------
// TSIG helpers (RFC 8945 4.2).

// Algorithm hmac-sha256., time signed, fudge 300, a 4-byte MAC, original ID
// 0x1234, the given error, other data of 6 bytes.
std::string tsigData(const char* error) {
  // The error is given as four hex digits. The name takes 13 bytes, time and fudge 8, MAC size and
  // MAC 6, and the original ID 2, so the error is at offset 29 and the whole is 39 bytes long. The
  // tests below cut the data at these offsets.
  return fromHex(std::string("0b686d61632d736861323536 00 000065a1b2c3 012c 0004 deadbeef 1234") +
                 error + "0006 000065a1b2c4");
}

TEST(Tsig, ErrorField) {
  // Values above the ordinary header range, 16 and up, need no OPT record here because the field
  // is 16 bits wide.
  const std::pair<const char*, int> cases[] = {{"0000", 0}, {"0010", 16}, {"0011", 17}, {"0012", 18}};
  for (const auto& [hex, want] : cases) {
    Record rr{name("key."), type::TSIG, 255, 0, tsigData(hex)};
    auto got = tsigError(rr);
    ASSERT_TRUE(got) << got.err.text;
    EXPECT_EQ(*got.value, want);
  }
}

TEST(Tsig, ClearSignatureKeepsOtherFields) {
  Record rr{name("key."), type::TSIG, 255, 0, tsigData("0010")};
  ASSERT_FALSE(tsigClearSignature(rr));
  EXPECT_EQ(toHex(rr.rdata), toHex(fromHex("0b686d61632d736861323536 00 000000000000 012c 0000 "
                                            "1234 0010 0006 000065a1b2c4")));
  EXPECT_EQ(*tsigError(rr).value, 16);
  // The second pass finds a MAC of size 0 and must cope with it, so clearing may be repeated.
  ASSERT_FALSE(tsigClearSignature(rr));  // already clear: unchanged
  // In field order: name, time, fudge, MAC size, original ID, error, other length and other data.
  // That is 35 bytes, the 4-byte MAC less than before.
  EXPECT_EQ(rr.rdata.size(), 13u + 6 + 2 + 2 + 2 + 2 + 2 + 6);
}

// The cut at 29 bytes ends after the original ID, where 6 bytes for ID, error and other length are
// needed. The compressed name fails because stored data is expected to be expanded already, so a
// length byte above 63 is refused.
TEST(Tsig, MalformedDataFails) {
  const std::string good = tsigData("0000");
  std::vector<std::pair<const char*, Record>> bad = {
      {"not_tsig", {name("key."), type::TXT, 255, 0, good}},
      {"empty", {name("key."), type::TSIG, 255, 0, ""}},
      {"cut_in_name", {name("key."), type::TSIG, 255, 0, good.substr(0, 5)}},
      {"cut_before_error", {name("key."), type::TSIG, 255, 0, good.substr(0, 13 + 6 + 2 + 2 + 4 + 2)}},
      {"byte_after_other", {name("key."), type::TSIG, 255, 0, good + "x"}},
      {"compressed_name", {name("key."), type::TSIG, 255, 0, fromHex("c00c") + good.substr(13)}},
  };
  for (auto& [label, rr] : bad) {
    SCOPED_TRACE(label);
    const std::string before = rr.rdata;
    // The two checks look opposite but both expect failure: a Result is false when it holds an
    // error, while an Error is true when it is set.
    EXPECT_FALSE(tsigError(rr));
    EXPECT_TRUE(tsigClearSignature(rr));
    // The new data is assigned after parsing has succeeded, so a refused record must keep its
    // bytes.
    EXPECT_EQ(rr.rdata, before);
  }
}

// ---------------------------------------------------------------------------
// The per-query path: a typical query decoded into a reused message.

TEST(DecodeCost, ReusedMessageNeedsNoAllocation) {
  // example.com. A IN with an OPT record carrying a client cookie.
  const std::string query = fromHex(
      "abcd 0120 0001 0000 0000 0001 076578616d706c6503636f6d00 0001 0001"
      "00 0029 04d0 00000000 000c 000a 0008 0102030405060708");
  // The first decode and encode let the vectors and the output buffer grow. Clearing or resizing
  // them later keeps their capacity, so the second round can do without the heap. Strings inside
  // the cleared vectors are built anew, which works because the name takes 13 bytes and the OPT
  // data 12, short enough for the small-string buffers of common standard libraries.
  Message m;
  ASSERT_FALSE(decode(query, m));
  std::string out;
  ASSERT_FALSE(encode(m, out));
  EXPECT_EQ(toHex(out), toHex(query));

  // The counter covers the whole process, so the test takes a difference. Anything added between
  // the two readings that allocates, an assertion with a message included, would count against the
  // codec.
  const long before = gAllocations.load();
  ASSERT_FALSE(decode(query, m));
  ASSERT_FALSE(encode(m, out));
  EXPECT_EQ(gAllocations.load() - before, 0);
}

}  // namespace
}  // namespace dns
