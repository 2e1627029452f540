#include "cli/flags.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <numeric>

namespace cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// The letters of \a \b \t \n \v \f \r, the controls 7 to 13 in order.
constexpr char kLetterEscapes[] = "abtnvfr";

// One UTF-8 sequence at the start of `s`: its code point and length, or
// rune -1 with length 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Decoded {
  std::int32_t rune;
  std::size_t size;
};

Decoded decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  std::int32_t rune = 0;
  std::int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < size) return {-1, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, size};
}

// Whether a non-ASCII code point is shown as it is inside a quoted text.
// Controls, separators other than the ASCII blank, format characters,
// private-use characters and non-characters are escaped; every other code
// point (unassigned ones included) is taken as printable.
bool printableNonAscii(std::int32_t r) {
  struct Range {
    std::int32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [r](const Range& g) { return r >= g.lo && r <= g.hi; });
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// Double-quoted with the escapes of a Go string literal: \" and \\, the
// C-style letters for the usual controls, \xNN for other ASCII controls and
// for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points
// that are not printable.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const Decoded d = decodeUtf8(s);
    if (d.rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (d.rune >= 0x20 && d.rune < 0x7F) {
      out += static_cast<char>(d.rune);
    } else if (d.rune >= '\a' && d.rune <= '\r') {
      out += '\\';
      out += kLetterEscapes[d.rune - '\a'];
    } else if (d.rune < 0x80) {
      out += "\\x";
      appendHex(out, static_cast<std::uint32_t>(d.rune), 2);
    } else if (printableNonAscii(d.rune)) {
      out.append(s.substr(0, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<std::uint32_t>(d.rune), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<std::uint32_t>(d.rune), 8);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

Parsed failure(std::string message) {
  Parsed p;
  p.outcome = Outcome::error;
  p.message = std::move(message);
  return p;
}

}  // namespace

void FlagSet::define(std::string name, std::string defaultValue, std::string usage) {
  assert(std::none_of(options_.begin(), options_.end(),
                      [&](const Option& o) { return o.name == name; }) &&
         "option defined twice");
  options_.push_back(Option{std::move(name), std::move(usage), std::move(defaultValue)});
}

Parsed FlagSet::parse(std::span<const std::string_view> args) const {
  Parsed p;
  p.values.reserve(options_.size());
  for (const Option& o : options_) p.values.push_back(o.defaultValue);

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;  // not an option: it and the rest stay unread
    ++i;
    if (word == "--") break;

    std::string_view body = word.substr(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure("bad flag syntax: " + std::string(word));
    }
    std::string_view name = body;
    std::string_view value;
    bool attached = false;
    std::size_t offset = 0;
    if (const auto eq = body.find('=', 1); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      attached = true;
      offset = word.size() - value.size();
    }

    const auto it = std::find_if(options_.begin(), options_.end(),
                                 [name](const Option& o) { return o.name == name; });
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        Parsed help;
        help.outcome = Outcome::help;
        return help;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    std::size_t from = i - 1;
    if (!attached) {
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name));
      from = i;
      value = args[i++];
    }
    const auto option = static_cast<std::size_t>(it - options_.begin());
    p.values[option].assign(value);
    p.sources.push_back(ValueSource{option, from, offset});
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::vector<std::string> FlagSet::listing() const {
  std::vector<std::size_t> order(options_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(order.begin(), order.end(),
            [this](std::size_t a, std::size_t b) { return options_[a].name < options_[b].name; });

  std::vector<std::string> out;
  out.reserve(options_.size());
  for (const std::size_t k : order) {
    const Option& o = options_[k];
    std::string entry;
    entry.reserve(o.name.size() + o.usage.size() + o.defaultValue.size() + 32);
    entry += "  -";
    entry += o.name;
    entry += " string\n    \t";
    entry += o.usage;
    if (!o.defaultValue.empty()) {
      entry += " (default ";
      appendQuoted(entry, o.defaultValue);
      entry += ')';
    }
    entry += '\n';
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cli
