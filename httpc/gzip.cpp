#include "httpc/gzip.hpp"

#include <zlib.h>

#include <algorithm>

namespace httpc {
namespace {

using base::ErrKind;
using base::Error;

constexpr std::size_t kChunk = 4096;
// Window bits for inflateInit2: gzip wrapper only (zlib manual).
constexpr int kGzipWindow = 16 + MAX_WBITS;

}  // namespace

bool isGzipEncoding(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() != 4) return false;
  constexpr std::string_view kGzip = "gzip";
  for (std::size_t i = 0; i < 4; ++i) {
    if ((v[i] | 0x20) != kGzip[i]) return false;
  }
  return true;
}

GzipDecoder::GzipDecoder(std::size_t keep, std::size_t maxInflated)
    : strm_(new z_stream{}), keep_(keep), maxInflated_(maxInflated) {
  if (inflateInit2(strm_, kGzipWindow) != Z_OK) failed_ = true;
}

GzipDecoder::~GzipDecoder() {
  inflateEnd(strm_);
  delete strm_;
}

void GzipDecoder::reset() {
  inflateReset(strm_);
  inMember_ = false;
  failed_ = false;
  kept_ = inflated_ = 0;
}

Error GzipDecoder::feed(std::string_view in, std::string& out) {
  if (failed_) return Error{ErrKind::read, "gzip: decoder failed"};
  strm_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  strm_->avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (!inMember_) {
      if (strm_->avail_in == 0) break;
      // A new member starts: the previous one ended cleanly.
      inflateReset(strm_);
      inMember_ = true;
    }
    // What is kept goes straight onto out; past `keep`, into a scratch
    // buffer that is dropped.
    unsigned char scratch[kChunk];
    const std::size_t room = keep_ - kept_;
    const std::size_t step = room > 0 ? std::min(kChunk, room) : kChunk;
    const std::size_t old = out.size();
    if (room > 0) {
      out.resize(old + step);
      strm_->next_out = reinterpret_cast<Bytef*>(out.data() + old);
    } else {
      strm_->next_out = scratch;
    }
    strm_->avail_out = static_cast<uInt>(step);
    const int rc = inflate(strm_, Z_NO_FLUSH);
    const std::size_t produced = step - strm_->avail_out;
    if (room > 0) {
      out.resize(old + produced);
      kept_ += produced;
    }
    inflated_ += produced;
    if (inflated_ > maxInflated_) {
      failed_ = true;
      return Error{ErrKind::read, "gzip: decoded body longer than " + std::to_string(maxInflated_) + " bytes"};
    }
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      continue;
    }
    if (rc == Z_BUF_ERROR && produced == 0) break;  // no progress possible without more input
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return Error{ErrKind::read, std::string("gzip: ") + (strm_->msg ? strm_->msg : "corrupt data")};
    }
    // A full output step may leave decoded bytes inside zlib: go on until
    // the input is used up and zlib holds nothing back.
    if (strm_->avail_in == 0 && strm_->avail_out > 0) break;
  }
  return {};
}

Error GzipDecoder::finish() const {
  if (failed_) return Error{ErrKind::read, "gzip: decoder failed"};
  if (inMember_) return Error{ErrKind::read, "gzip: unexpected end of data"};
  return {};
}

}  // namespace httpc
