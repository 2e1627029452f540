// Streaming gzip decoding of a reply body (RFC 1952) with zlib, for the
// client's own transparent decompression: only gzip is decoded; every other
// encoding reaches the caller as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct z_stream_s;

namespace httpc {

// True when a Content-Encoding value asks for gzip decoding: "gzip" in any
// mix of case, and nothing else ("x-gzip", "deflate", "gzip, br" pass).
bool isGzipEncoding(std::string_view value) noexcept;

// One body at a time. The decoded bytes past `keep` are inflated and dropped
// (so the gzip trailer is still checked), and a body that decodes to more
// than `maxInflated` bytes fails at once: that bounds both the memory and
// the time one body can cost, whatever its compression ratio.
class GzipDecoder {
 public:
  explicit GzipDecoder(std::size_t keep = SIZE_MAX, std::size_t maxInflated = SIZE_MAX);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Inflates the next piece of the body onto out (at most `keep` bytes of
  // one body in all). Concatenated gzip members are decoded one after the
  // other.
  [[nodiscard]] base::Error feed(std::string_view in, std::string& out);
  // Ends the body: fails when it stopped inside a member.
  [[nodiscard]] base::Error finish() const;
  // Ready for another body.
  void reset();

 private:
  z_stream_s* strm_ = nullptr;
  std::size_t keep_;
  std::size_t maxInflated_;
  std::size_t kept_ = 0;      // of this body, appended to out
  std::size_t inflated_ = 0;  // of this body, kept or dropped
  bool inMember_ = false;  // bytes of a member seen, its end not yet
  bool failed_ = false;
};

}  // namespace httpc
