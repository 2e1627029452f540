#include "logging/quote.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace logging {
namespace {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};
#include "logging/printable.inc"

constexpr char kHex[] = "0123456789abcdef";

enum class Mode { quoted, oneLine, lines };

Mode modeOf(Layout l) { return l == Layout::lines ? Mode::lines : Mode::oneLine; }

bool printableRune(char32_t r) {
  const PrintRange* end = std::end(kPrintable);
  const PrintRange* it =
      std::upper_bound(std::begin(kPrintable), end, r, [](char32_t v, const PrintRange& p) { return v < p.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

// The UTF-8 character (RFC 3629) that starts at s[i], a byte from 0x80 up:
// its length, or 0 when the bytes there are not one (a stray continuation
// byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
// Like Go's decoder, an invalid byte then stands alone.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    r = r << 6 | (d & 0x3F);
  }
  if (n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) return 0;
  if (n == 4 && (r < 0x10000 || r > 0x10FFFF)) return 0;
  return n;
}

// Skips, from i, the bytes that no escape can be needed for, a block at a
// time: printable ASCII is most of what the log carries ("[OK]" lines), so
// only the first byte that may need a look is looked at one by one.
template <bool kQuoted>
[[gnu::always_inline]] inline std::size_t skipPlain(const char* p, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__)
  // Signed bytes: below 0x20 is also every byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  [[maybe_unused]] const __m128i dquote = _mm_set1_epi8('"');
  [[maybe_unused]] const __m128i backslash = _mm_set1_epi8('\\');
  auto flags = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
    if constexpr (kQuoted) {
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, dquote), _mm_cmpeq_epi8(v, backslash)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
  };
  for (; n - i >= 16; i += 16) {
    if (const unsigned f = flags(p + i)) return i + std::size_t(__builtin_ctz(f));
  }
  if (i == n) return n;
  if (n >= 16) {
    // The last bytes as one block that overlaps bytes already looked at.
    const unsigned f = flags(p + n - 16) >> (16 - (n - i));
    return f ? i + std::size_t(__builtin_ctz(f)) : n;
  }
#else
  // Without SSE2 the byte loop of cleanUpTo looks at every byte.
  (void)p;
  (void)n;
#endif
  return i;
}

template <Mode m>
std::size_t cleanUpTo(std::string_view s, std::size_t i) noexcept {
  constexpr bool kQuoted = m == Mode::quoted;
  const char* p = s.data();
  const std::size_t n = s.size();
  for (;;) {
    i = skipPlain<kQuoted>(p, n, i);
    if (i == n) return n;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (kQuoted && (c == '"' || c == '\\')) return i;
      ++i;
    } else if (c < 0x80) {
      if (m != Mode::lines || (c != '\n' && c != '\t')) return i;
      ++i;
    } else {
      char32_t r;
      const std::size_t len = decodeRune(s, i, r);
      if (len == 0 || !printableRune(r)) return i;
      i += len;
    }
  }
}

std::size_t cleanUpTo(std::string_view s, std::size_t i, Mode m) noexcept {
  switch (m) {
    case Mode::quoted:
      return cleanUpTo<Mode::quoted>(s, i);
    case Mode::oneLine:
      return cleanUpTo<Mode::oneLine>(s, i);
    case Mode::lines:
      break;
  }
  return cleanUpTo<Mode::lines>(s, i);
}

void appendHex(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Writes the escape for what starts at s[i]; returns the bytes it stands for.
std::size_t escapeAt(std::string& out, std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    static constexpr std::string_view kShort = "\a\b\f\n\r\t\v\"\\";
    static constexpr std::string_view kLetter = "abfnrtv\"\\";
    const std::size_t k = kShort.find(char(c));
    if (k != std::string_view::npos) {
      out += '\\';
      out += kLetter[k];
    } else {
      appendHex(out, 'x', c, 2);
    }
    return 1;
  }
  char32_t r;
  const std::size_t n = decodeRune(s, i, r);
  if (n == 0) {
    appendHex(out, 'x', c, 2);
    return 1;
  }
  if (r < 0x10000) {
    appendHex(out, 'u', r, 4);
  } else {
    appendHex(out, 'U', r, 8);
  }
  return n;
}

void escape(std::string& out, std::string_view s, Mode m) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = cleanUpTo(s, i, m);
    out.append(s.data() + i, j - i);
    if (j == s.size()) return;
    i = j + escapeAt(out, s, j);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  escape(out, s, Mode::quoted);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void appendPrintable(std::string& out, std::string_view s, Layout layout) { escape(out, s, modeOf(layout)); }

std::size_t printableUpTo(std::string_view s, std::size_t from, Layout layout) noexcept {
  from = std::min(from, s.size());
  if (layout == Layout::lines) return cleanUpTo<Mode::lines>(s, from);
  // The log's own lines end here, in one pass.
  const std::size_t i = skipPlain<false>(s.data(), s.size(), from);
  return i == s.size() ? i : cleanUpTo<Mode::oneLine>(s, i);
}

bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return false;
    const char e = q[i];
    static constexpr std::string_view kLetter = "abfnrtv\"\\";
    static constexpr std::string_view kShort = "\a\b\f\n\r\t\v\"\\";
    if (const std::size_t k = kLetter.find(e); k != std::string_view::npos) {
      out += kShort[k];
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i - 1 < std::size_t(digits)) return false;
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = hexDigit(q[i + 1 + k]);
      if (d < 0) return false;
      v = v << 4 | std::uint32_t(d);
    }
    i += std::size_t(digits);
    if (e == 'x') {
      out += char(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      appendUtf8(out, char32_t(v));
    }
  }
  return true;
}

}  // namespace logging
