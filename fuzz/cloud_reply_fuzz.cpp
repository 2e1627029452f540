// The cloud reply as the exchange handles it, up to the decoded message:
// the status and Location decide whether a redirect is followed (the
// Location resolved against the request URL), the Content-Encoding decides
// whether the body is gunzipped as it arrives in pieces, and the result is
// decoded as a DNS message.
//
// Input: status (2 bytes), Location (length byte + bytes), Content-Encoding
// (length byte + bytes), then body pieces, each a length byte + bytes.
#include <string>

#include "dns/message.hpp"
#include "fuzz/fuzz_util.hpp"
#include "httpc/client.hpp"  // redactURL
#include "httpc/gzip.hpp"
#include "httpc/url.hpp"

namespace {

constexpr std::string_view kRequestURL = "https://user:pw@cloud.example:8443/dns-query/tok-0123456789";

bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void checkRedirect(int status, std::string_view location) {
  const httpc::Redirect r = httpc::redirectFor(status, location);
  const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (!redirectStatus || location.empty()) fuzz::check(r == httpc::Redirect::none, "followed a non-redirect");
  if (r == httpc::Redirect::none) return;
  static const httpc::Url base = *httpc::parseUrl(kRequestURL).value;
  auto next = httpc::resolveReference(base, location);
  if (!next.value) return;  // "failed to parse Location header"
  // The resolved target is absolute and survives being written and read.
  fuzz::check(!next.value->scheme.empty(), "a resolved Location without a scheme");
  const std::string text = next.value->text();
  auto again = httpc::parseUrl(text);
  fuzz::check(again.value.has_value(), "a resolved Location does not parse again");
  fuzz::check(again.value->text() == text, "URL text is not stable");
  (void)next.value->wireText();
  (void)httpc::redactURL(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const int status = in.u16() % 1000;
  const std::string_view location = in.chunk();
  const std::string_view encoding = in.chunk();

  checkRedirect(status, location);
  if (status != 200) return 0;  // no other body is ever read

  const bool gunzip = httpc::isGzipEncoding(encoding);
  fuzz::check(gunzip == lowerEq(trim(encoding), "gzip"), "isGzipEncoding disagrees with its rule");

  static httpc::GzipDecoder gz;
  gz.reset();
  std::string body;
  bool failed = false;
  while (!in.empty()) {
    const std::string_view piece = in.chunk();
    if (!gunzip) {
      body.append(piece);
      continue;
    }
    if (gz.feed(piece, body)) {
      failed = true;  // a read failure: the exchange ends there
      break;
    }
  }
  if (gunzip && !failed && gz.finish()) failed = true;
  if (failed) return 0;

  dns::Message m;
  if (dns::decode(body, m)) return 0;
  std::string wire;
  fuzz::check(!dns::encode(m, wire), "a decoded cloud reply does not encode");
  return 0;
}
