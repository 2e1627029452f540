// Helpers shared by the fuzz targets: a property failure aborts, so that
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Takes bytes off the front of the fuzz input.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : rest_(reinterpret_cast<const char*>(d), n) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // A piece of at most n bytes.
  std::string_view take(std::size_t n) {
    const std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(s.size());
    return s;
  }
  // A piece whose length is given by the next byte.
  std::string_view chunk() { return take(byte()); }
  std::string_view rest() {
    const std::string_view s = rest_;
    rest_ = {};
    return s;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
