// One HTTP round trip on the wire: the engine of own connections
// (engine.cpp: HTTP/2 or HTTP/1.1 over TCP, TLS through tls.hpp), on
// every platform.
// A transport sends one request and hands the reply's headers and body to
// the exchange as they come. It follows no redirect, decodes no
// Content-Encoding and sets no time limit of its own beyond the deadline it
// is given: the exchange in client.cpp does all of that, the same way on
// every platform.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "httpc/client.hpp"
#include "httpc/url.hpp"

namespace httpc {

using HopClock = std::chrono::steady_clock;

// The request headers after the exchange's checks: valid names and values,
// one entry per name (case-insensitive), Accept-Encoding already added when
// the exchange decodes gzip itself. Shared and never changed once built, so
// a transport may key a cache of its own wire form on the pointer.
struct HeaderSet {
  std::vector<std::pair<std::string, std::string>> fields;
  bool hasAccept = false;
  bool hasContentType = false;
  bool hasAuthorization = false;
  bool gzipAdded = false;  // the last field is the exchange's "Accept-Encoding: gzip"
};

struct HopRequest {
  bool post = true;  // POST with body, else GET without one
  const Url* url = nullptr;         // scheme "http" or "https", host set
  const std::string* target = nullptr;  // url->wireText(): the canonical form
  std::shared_ptr<const HeaderSet> headers;
  const std::string* body = nullptr;  // POST only
  bool basicAuth = false;           // send url's user information as Basic credentials
  bool http2 = false;               // ask for HTTP/2 (ALPN "h2" over TLS)
  HopClock::time_point deadline{};  // the hop ends with HopEnd::timeout by then
};

// The final header block of a reply (interim 1xx blocks are not shown).
struct HopHead {
  int status = 0;
  std::string_view location;         // the first Location field, trimmed
  std::string_view contentEncoding;  // the first Content-Encoding field
  bool haveEncoding = false;
  long long contentLength = -1;      // -1: not given
};

// Filled by the exchange: what to do with the reply as it arrives.
class HopSink {
 public:
  virtual ~HopSink() = default;
  // false: the body is not wanted; the transport ends the hop and gives
  // up the connection when the body cannot be skipped cheaply.
  virtual bool head(const HopHead& h) = 0;
  // false: stop reading; the hop ends with HopEnd::stopped.
  virtual bool body(std::string_view bytes) = 0;
};

enum class HopEnd {
  done,     // the reply was read to its end (or head() declined the body)
  stopped,  // head() or body() returned false
  timeout,  // the deadline passed
  closed,   // the client was destroyed: touch nothing of it
  failed,   // cause says why
};

struct HopResult {
  HopEnd end = HopEnd::done;
  bool anyResponse = false;  // a reply byte arrived
  // The server cannot have processed the request (RFC 9113 8.7: refused
  // stream, GOAWAY, a dead HTTP/2 connection before any reply byte): the
  // exchange may send it again.
  bool retryable = false;
  // A reused HTTP/1.1 connection died after the request was written; the
  // transport did not send it again.
  bool lostAfterWrite = false;
  std::string cause;  // HopEnd::failed: the transport's words
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The request, the sink and the strings they point to stay alive until
  // the returned awaitable completes. Destroying the transport ends every
  // hop in flight with HopEnd::closed once the loop runs again.
  virtual asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) = 0;
};

// The platform's transport on the caller's loop.
std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Options& opts);

}  // namespace httpc
