// What the exchange (client.cpp) does with one hop's reply as the
// transport hands it on: the 200 body kept up to kMaxBodyKept (gunzipped
// when asked for and announced, inflating no more than kMaxBodyInflated), a
// followed redirect's body drained up to kRedirectDrainMax, anything else not
// read at all.
#pragma once

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/client.hpp"
#include "httpc/gzip.hpp"
#include "httpc/transport.hpp"
#include "httpc/url.hpp"

namespace httpc {

inline constexpr std::size_t kRedirectDrainMax = 2048;

// One per exchange, reset before each hop.
struct ReplySink final : HopSink {
  enum class Stop { none, statusAbort, drainFull, readFailed };

  bool gzipAdded = false;
  std::string* out = nullptr;
  std::optional<GzipDecoder> gz;  // made on the first gzip reply only

  int status = 0;
  std::string location;
  bool readingBody = false;  // the 200 body
  bool draining = false;     // a followed redirect's body
  bool gunzip = false;
  std::size_t drained = 0;
  Stop stop = Stop::none;
  base::Error readErr;

  void reset() {
    status = 0;
    location.clear();
    readingBody = draining = gunzip = false;
    drained = 0;
    stop = Stop::none;
    readErr = {};
  }

  // Called from inside the transport's callbacks: an
  // allocation failure must not unwind through it, so it ends the read.
  bool head(const HopHead& h) override {
    try {
      return onHead(h);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
  }
  bool body(std::string_view bytes) override {
    try {
      return onBody(bytes);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
  }

 private:
  bool outOfMemory() {
    readErr = base::Error{base::ErrKind::read, "out of memory while reading the body"};
    stop = Stop::readFailed;
    return false;
  }

  bool onHead(const HopHead& h) {
    status = h.status;
    location.assign(h.location);
    if (status == 200) {
      readingBody = true;
      gunzip = gzipAdded && h.haveEncoding && isGzipEncoding(h.contentEncoding);
      if (gunzip) {
        if (gz) {
          gz->reset();
        } else {
          // The gzip trailer (RFC 1952 2.3.1: CRC-32 and length of the whole
          // member) is checked on every body accepted: the bytes past the
          // kept ones are inflated too, and dropped. A body that would
          // inflate past kMaxBodyInflated is refused rather than checked.
          gz.emplace(kMaxBodyKept, kMaxBodyInflated);
        }
      }
      const long long want = h.contentLength > 0 && !gunzip ? h.contentLength : 512;
      out->reserve(std::size_t(std::min(want, static_cast<long long>(kMaxBodyKept))));
      return true;
    }
    const bool follow = redirectFor(status, location) != Redirect::none;
    if (follow && h.contentLength <= static_cast<long long>(kRedirectDrainMax)) {
      draining = true;  // unknown length (-1) or small: read up to the limit
      return true;
    }
    // The body of a reply that ends the exchange, or a redirect body too
    // large to drain, is not read.
    stop = follow ? Stop::drainFull : Stop::statusAbort;
    return false;
  }

  bool onBody(std::string_view bytes) {
    if (draining) {
      drained += bytes.size();
      if (drained > kRedirectDrainMax) {
        stop = Stop::drainFull;
        return false;
      }
      return true;
    }
    if (!readingBody) return false;
    if (gunzip) {
      if (base::Error e = gz->feed(bytes, *out)) {
        readErr = std::move(e);
        stop = Stop::readFailed;
        return false;
      }
    } else if (out->size() < kMaxBodyKept) {
      // Bytes past the last record are ignored by the decoder anyway; the
      // rest of the body is read to its end (the connection stays usable)
      // and dropped.
      out->append(bytes.substr(0, kMaxBodyKept - out->size()));
    }
    return true;
  }
};

}  // namespace httpc
