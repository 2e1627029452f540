// The console-text escaper on any bytes: what it writes is UTF-8 with no
// control character (C0, DEL, C1) and none of the invisible characters that
// reorder or hide text (bidirectional controls, zero-width characters, line
// and paragraph separators), so no peer can forge a log line or drive the
// terminal; and the quoted form decodes back to the input, byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "logging/quote.hpp"

namespace {

// RFC 3629 decoding written apart from the escaper's own; false on any
// byte the console must not receive. `layout` allows line feeds and tabs.
bool consoleSafe(std::string_view s, bool layout) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(layout && (c == '\n' || c == '\t'))) || c == 0x7F) return false;
      ++i;
      continue;
    }
    const int n = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() - i < std::size_t(n)) return false;
    std::uint32_t r = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = r << 6 | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (r <= 0x9F || r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF) {
      return false;
    }
    i += std::size_t(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string q = logging::quote(in);
  fuzz::check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text without its quotes");
  fuzz::check(consoleSafe(q, false), "quoted text unsafe for the console");
  std::string back;
  fuzz::check(logging::unquote(q, back), "quoted text does not decode");
  fuzz::check(back == in, "quoted text decodes to other bytes");

  std::string p;
  logging::appendPrintable(p, in);
  fuzz::check(consoleSafe(p, false), "printable text unsafe for the console");
  fuzz::check(logging::printableUpTo(p) == p.size(), "printable text not printable");
  fuzz::check((logging::printableUpTo(in) == in.size()) == (p == in), "printable input changed, or escapes missed");
  std::string again;
  logging::appendPrintable(again, p);
  fuzz::check(again == p, "printable text escaped twice");

  std::string l;
  logging::appendPrintable(l, in, logging::Layout::lines);
  fuzz::check(consoleSafe(l, true), "text with its layout unsafe for the console");
  return 0;
}
