#include "httpc/gzip.hpp"

#include <zlib.h>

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

GzipDecoder::GzipDecoder() : strm_(new z_stream{}) {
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
}

Error GzipDecoder::feed(std::string_view in, std::string& out) {
  if (failed_) return Error{ErrKind::read, "gzip: decoder failed"};
  strm_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  strm_->avail_in = static_cast<uInt>(in.size());
  while (strm_->avail_in > 0) {
    if (!inMember_) {
      // A new member starts: the previous one ended cleanly.
      inflateReset(strm_);
      inMember_ = true;
    }
    const std::size_t old = out.size();
    out.resize(old + kChunk);
    strm_->next_out = reinterpret_cast<Bytef*>(out.data() + old);
    strm_->avail_out = kChunk;
    const int rc = inflate(strm_, Z_NO_FLUSH);
    out.resize(old + (kChunk - strm_->avail_out));
    if (rc == Z_STREAM_END) {
      inMember_ = false;
    } else if (rc == Z_BUF_ERROR && strm_->avail_out == kChunk) {
      break;  // no progress possible; zlib wants input it already has
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return Error{ErrKind::read, std::string("gzip: ") + (strm_->msg ? strm_->msg : "corrupt data")};
    }
  }
  return {};
}

Error GzipDecoder::finish() const {
  if (failed_) return Error{ErrKind::read, "gzip: decoder failed"};
  if (inMember_) return Error{ErrKind::read, "gzip: unexpected end of data"};
  return {};
}

}  // namespace httpc
