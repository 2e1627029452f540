/*
 * Collects the addresses a hosts file gives one name, holding no more of the file at a time than
 * one chunk and one unfinished line. readHostsFile() passes chunks to HostsScan::feed(), which
 * cuts them into lines wherever the chunk boundaries fall; line() matches the names and parses the
 * address. finish() takes a last line that has no newline and moves the result out, so a scan is
 * one run of feed() calls and then a single finish().
 */
#include "httpc/hosts.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace httpc {
namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<asio::ip::address_v4> parseV4(std::string_view s) {
  asio::ip::address_v4::bytes_type b{};
  std::size_t part = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Takes a fourth digit so that the length check below can refuse it, but no fifth: value stays
    // at 9999 or less and cannot overflow.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      value = value * 10 + unsigned(s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && s[i - digits] == '0') return std::nullopt;  // "010": octal to inet_aton
    b[part++] = static_cast<unsigned char>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return asio::ip::address_v4(b);
}

}  // namespace

std::optional<asio::ip::address> parseIpLiteral(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parseV4(text)) return asio::ip::address(*v4);
    return std::nullopt;
  }
  // Only the characters of RFC 4291 2.2 reach the system's parser: no zone,
  // no brackets, no port.
  if (text.size() > 45 || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return std::nullopt;
  }
  asio::error_code ec;
  const auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  if (v6.is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return asio::ip::address(v6);
}

std::string hostKey(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
  }
  return key;
}

void HostsScan::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      // Tested before the append, so partial_ never outgrows the bound; a line of exactly
      // kHostsLineMax bytes still passes. Once skipping_ is set, later pieces are dropped up to
      // the newline.
      if (partial_.size() + piece.size() > kHostsLineMax) {
        skipping_ = true;
        partial_.clear();
      } else if (nl != std::string_view::npos && partial_.empty()) {
        line(piece);  // the common case: a whole line inside this piece
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_ && !partial_.empty()) line(partial_);
    partial_.clear();
    skipping_ = false;
    // line() clears this as well, but a skipped first line never reaches it, and the second line
    // must not lose a BOM.
    first_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

Addresses HostsScan::finish() {
  if (!skipping_ && !partial_.empty()) line(partial_);
  partial_.clear();
  skipping_ = false;
  return std::move(found_);
}

void HostsScan::line(std::string_view text) {
  if (first_ && text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  first_ = false;
  text = text.substr(0, text.find('#'));
  // Cuts the next field off the front of text; an empty result means the line has no more.
  auto field = [&]() -> std::string_view {
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
      text = {};
      return {};
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(kBlanks), text.size());
    const std::string_view f = text.substr(0, end);
    text.remove_prefix(end);
    return f;
  };
  const std::string_view addrText = field();
  if (addrText.empty()) return;
  std::optional<asio::ip::address> addr;  // parsed only once a name matches
  for (std::string_view name = field(); !name.empty(); name = field()) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // name_ was lower-cased by hostKey() in the constructor, so only the file's side is folded
    // here, without a copy.
    const bool same = name.size() == name_.size() &&
                      std::equal(name.begin(), name.end(), name_.begin(), [](char a, char b) {
                        return (a >= 'A' && a <= 'Z' ? char(a | 0x20) : a) == b;
                      });
    if (!same) continue;
    addr = parseIpLiteral(addrText);
    break;
  }
  // addr is empty when no name matched or when the first field is not an IP literal; either way
  // the line adds nothing.
  if (!addr || found_.size() >= kMaxAddressesPerName) return;
  if (std::find(found_.begin(), found_.end(), *addr) == found_.end()) found_.push_back(*addr);
}

Addresses readHostsFile(const platform::FilePath& path, std::string_view name) {
  // C stdio, not a file stream: iostreams would bring the C++ library's
  // locale machinery into the statically linked .exe.
#ifdef _WIN32
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
#endif
  if (!in) return {};
  HostsScan scan(name);
  char buf[16 * 1024];
  std::size_t total = 0;
  while (total < kHostsBytesRead) {
    // The request shrinks near the bound, so total cannot pass kHostsBytesRead. A return of 0 is
    // the end of the file or a read error; what was found until then is kept.
    const std::size_t n = std::fread(buf, 1, std::min(sizeof buf, kHostsBytesRead - total), in.get());
    if (n == 0) break;
    scan.feed(std::string_view(buf, n));
    total += n;
  }
  return scan.finish();
}

}  // namespace httpc
