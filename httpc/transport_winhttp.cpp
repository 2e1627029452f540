// The WinHTTP transport: asynchronous WinHTTP (WINHTTP_FLAG_ASYNC), whose
// status callback runs on WinHTTP's own threads and only posts each event
// to the Asio loop; everything else, the sink included, runs on the loop.
// WinHTTP sends one hop: its redirects are disabled, its decompression is
// never asked for (the exchange decodes gzip itself), no proxy is used and
// the system's certificate checks apply with no ignore flag. The deadline is
// an Asio timer that closes the request handle; each hop's state lives until
// WinHTTP reports WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, the last callback
// of a handle.
//
// Where WinHTTP's pool differs from the libcurl transport: its idle limits
// and idle lifetime are its own (Options' maxIdle, maxIdlePerHost and
// idleTimeout cannot be set); bytes on an idle connection are not seen, so
// no line is logged for them; a repeat of a hop over HTTP/2 is offered only
// for a connection error before any reply byte on a destination whose last
// reply came over HTTP/2 (WinHTTP names no refused stream or GOAWAY); the
// request body is copied, because WinHTTP may read it after a deadline has
// ended the exchange (the header text likewise).
#include "httpc/transport.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace httpc {
namespace {

constexpr wchar_t kUserAgent[] = L"brelvane-agent/1.0";
constexpr DWORD kReadChunk = 16384;
// WinHTTP's own time limits stay above the exchange's deadline, which the
// Asio timer enforces.
constexpr auto kOwnLimitSlack = std::chrono::seconds(1);

struct InternetFree {
  void operator()(void* h) const noexcept { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetFree>;

std::wstring widen(std::string_view s) {
  std::wstring out;
  if (s.empty()) return out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  out.resize(std::size_t(std::max(n, 0)));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// Header values as WinHTTP gives them: one wide character per byte on the
// wire (RFC 9110 5.5: field values are octets; only ASCII matters here).
std::string narrow(const wchar_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(char(s[i] < 0x100 ? s[i] : '?'));
  return out;
}

// Own words for WinHTTP's codes: FormatMessage gives texts in the user's
// language and code page, and none at all under some runtimes.
std::string describe(DWORD code, DWORD secureFlags, std::string_view hostPort) {
  const std::string where(hostPort);
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timeout";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "lookup " + where + ": no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "dial tcp " + where + ": connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by peer";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed HTTP response";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "server response headers exceeded the limit";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return "server response body exceeded the limit";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "request cancelled";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "invalid URL";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "tls: the server asked for a client certificate";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "tls: certificate signed by unknown authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "tls: certificate is not valid for " + where;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "tls: certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "tls: certificate revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "tls: handshake failed";
    case ERROR_WINHTTP_SECURE_FAILURE: {
      if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "tls: certificate signed by unknown authority";
      if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "tls: certificate is not valid for " + where;
      if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        return "tls: certificate has expired or is not yet valid";
      }
      if (secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "tls: certificate revoked";
      return "tls: handshake or certificate check failed";
    }
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
    default: return "WinHTTP error " + std::to_string(code);
  }
}

}  // namespace

// The loop the callbacks post to; cleared when the transport goes, so that
// a callback that comes later posts nowhere.
struct Hub {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

class WinHttpTransport;

// One hop in flight. Owned by the coroutine that sends it and by itself
// (keep_) from the first callback it can get until HANDLE_CLOSING.
struct Op {
  Op(asio::io_context& io, std::shared_ptr<Hub> h) : hub(std::move(h)), wake(io) {}

  std::shared_ptr<Hub> hub;
  std::shared_ptr<Op> keep_;  // set before the request handle can call back
  WinHttpTransport* owner = nullptr;  // null once the transport is gone
  asio::steady_timer wake;  // cancelled when the hop ends
  Internet connect;
  HINTERNET request = nullptr;  // closed by finish(); then only callbacks refer to it
  HopSink* sink = nullptr;      // null once the hop ended
  std::string body;             // WinHTTP reads these after the call returns
  std::wstring headers;
  std::vector<char> buf;
  std::string hostPort;
  std::string originKey;
  bool finished = false;
  bool anyResponse = false;
  DWORD secureFlags = 0;
  HopResult result;

  void finish(HopEnd end);
  void failWith(DWORD code);
  void onEvent(DWORD status, DWORD value);
  void readNext();
};

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport(asio::io_context& io, const Options& opts) : io_(io), opts_(opts) {
    hub_->io = &io;
    session_.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
      openError_ = GetLastError();
      return;
    }
    // TLS 1.2 and 1.3; systems without 1.3 in WinHTTP refuse the pair.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      (void)WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    WinHttpSetStatusCallback(session_.get(), &WinHttpTransport::onStatus,
                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
  }

  ~WinHttpTransport() override {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->io = nullptr;
    }
    // Every hop in flight ends as closed; its coroutine resumes later.
    std::vector<Op*> ops(active_.begin(), active_.end());
    for (Op* op : ops) {
      op->owner = nullptr;
      op->finish(HopEnd::closed);
    }
    active_.clear();
    session_.reset();
  }

  asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) override {
    return hop(this, req, sink);
  }

  void forget(Op* op) { active_.erase(op); }
  bool isH2(const std::string& key) const { return !key.empty() && h2Origins_.count(key) != 0; }
  void noteH2(const std::string& key, bool h2) {
    if (h2) {
      if (h2Origins_.size() < 16) h2Origins_.insert(key);
    } else {
      h2Origins_.erase(key);
    }
  }

 private:
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len);
  static asio::awaitable<HopResult> hop(WinHttpTransport* self, const HopRequest& req, HopSink& sink);
  const std::wstring& headerText(const std::shared_ptr<const HeaderSet>& hs);

  asio::io_context& io_;
  Options opts_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  Internet session_;
  DWORD openError_ = 0;
  std::unordered_set<Op*> active_;
  std::unordered_set<std::string> h2Origins_;  // destinations whose last reply came over HTTP/2
  std::shared_ptr<const HeaderSet> headerKey_;
  std::wstring headerText_;
};

// On a WinHTTP thread: copy what the event says and hand it to the loop.
void CALLBACK WinHttpTransport::onStatus(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
  auto* op = reinterpret_cast<Op*>(ctx);
  if (!op) return;  // the connection handle's own events
  DWORD value = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      value = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      value = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      value = len;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      break;
    default:
      return;
  }
  std::shared_ptr<Op> keep = op->keep_;
  std::lock_guard<std::mutex> lock(keep->hub->mu);
  if (!keep->hub->io) return;
  asio::post(*keep->hub->io, [keep, status, value] { keep->onEvent(status, value); });
}

void Op::finish(HopEnd end) {
  if (finished) return;
  finished = true;
  sink = nullptr;
  result.end = end;
  result.anyResponse = anyResponse;
  if (owner) owner->forget(this);
  owner = nullptr;
  if (request) {
    HINTERNET r = request;
    request = nullptr;
    WinHttpCloseHandle(r);  // HANDLE_CLOSING follows and ends keep_
  }
  wake.cancel();
}

void Op::failWith(DWORD code) {
  result.cause = describe(code, secureFlags, hostPort);
  // WinHTTP opens a new connection for a request whose pooled one turned
  // out dead before the request went out; what still fails without any
  // reply over a connection known to speak HTTP/2 was a stream the server
  // never processed (RFC 9113 8.7).
  result.retryable = !anyResponse && code == ERROR_WINHTTP_CONNECTION_ERROR && owner && owner->isH2(originKey);
  finish(HopEnd::failed);
}

void Op::readNext() {
  if (!WinHttpReadData(request, buf.data(), DWORD(buf.size()), nullptr)) failWith(GetLastError());
}

void Op::onEvent(DWORD status, DWORD value) {
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    keep_.reset();  // the last callback of the request handle
    return;
  }
  if (finished) return;  // a late event of a hop that ended
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      secureFlags = value;
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      failWith(value);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(request, nullptr)) failWith(GetLastError());
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      anyResponse = true;
      HopHead h;
      DWORD code = 0, size = sizeof code;
      if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        failWith(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        return;
      }
      h.status = int(code);
      auto text = [&](DWORD which, std::string& out) {
        wchar_t small[512];
        DWORD bytes = sizeof small;
        if (WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, small, &bytes,
                                WINHTTP_NO_HEADER_INDEX)) {
          out = narrow(small, bytes / sizeof(wchar_t));
          return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        std::wstring big(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = DWORD(big.size() * sizeof(wchar_t));
        if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, big.data(), &bytes,
                                 WINHTTP_NO_HEADER_INDEX)) {
          return false;
        }
        out = narrow(big.data(), bytes / sizeof(wchar_t));
        return true;
      };
      std::string location, encoding, length;
      text(WINHTTP_QUERY_LOCATION, location);
      h.haveEncoding = text(WINHTTP_QUERY_CONTENT_ENCODING, encoding);
      if (text(WINHTTP_QUERY_CONTENT_LENGTH, length) && !length.empty() && length.size() < 16 &&
          std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        h.contentLength = std::stoll(length);
      }
      h.location = location;
      h.contentEncoding = encoding;
      DWORD used = 0, usedSize = sizeof used;
      if (owner && !originKey.empty() &&
          WinHttpQueryOption(request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &usedSize)) {
        owner->noteH2(originKey, (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0);
      }
      if (!sink->head(h)) {
        finish(HopEnd::done);  // closing the request gives up its connection
        return;
      }
      buf.resize(kReadChunk);
      readNext();
      return;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (value == 0) {
        finish(HopEnd::done);  // the end of the body: the connection goes back to the pool
        return;
      }
      if (!sink->body(std::string_view(buf.data(), value))) {
        finish(HopEnd::stopped);
        return;
      }
      readNext();
      return;
    default:
      return;
  }
}

const std::wstring& WinHttpTransport::headerText(const std::shared_ptr<const HeaderSet>& hs) {
  if (headerKey_ == hs) return headerText_;
  std::string text;
  for (const auto& [name, value] : hs->fields) text.append(name).append(": ").append(value).append("\r\n");
  headerText_ = widen(text);
  headerKey_ = hs;
  return headerText_;
}

asio::awaitable<HopResult> WinHttpTransport::hop(WinHttpTransport* self, const HopRequest& req, HopSink& sink) {
  using asio::experimental::as_tuple;
  using asio::use_awaitable;

  HopResult failed;
  failed.end = HopEnd::failed;
  const Url& url = *req.url;
  const bool https = url.scheme == "https";
  std::string host = url.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);  // IPv6 literal
  INTERNET_PORT port = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!url.port.empty()) {
    const unsigned long p = url.port.size() > 5 ? 0 : std::stoul(url.port);
    if (p == 0 || p > 65535) {
      failed.cause = "dial tcp " + url.host + ":" + url.port + ": invalid port";
      co_return failed;
    }
    port = INTERNET_PORT(p);
  }
  const std::string hostPort = url.host + ":" + std::to_string(port);
  if (!self->session_) {
    failed.cause = describe(self->openError_, 0, hostPort);
    co_return failed;
  }

  // The request target: the canonical URL's path and query.
  std::string_view target = *req.target;
  std::size_t at = target.find("://");
  at = at == std::string_view::npos ? 0 : target.find('/', at + 3);
  const std::wstring object = widen(at == std::string_view::npos ? std::string_view("/") : target.substr(at));

  auto op = std::make_shared<Op>(self->io_, self->hub_);
  op->hostPort = hostPort;
  if (https) op->originKey = url.scheme + "://" + hostPort;
  op->connect.reset(WinHttpConnect(self->session_.get(), widen(host).c_str(), port, 0));
  if (!op->connect) {
    failed.cause = describe(GetLastError(), 0, hostPort);
    co_return failed;
  }
  HINTERNET request = WinHttpOpenRequest(op->connect.get(), req.post ? L"POST" : L"GET", object.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                             (https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    failed.cause = describe(GetLastError(), 0, hostPort);
    co_return failed;
  }
  // From here on the request handle reports to op, and op lives until its
  // HANDLE_CLOSING.
  op->request = request;
  op->keep_ = op;
  op->owner = self;
  op->sink = &sink;
  self->active_.insert(op.get());
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(op.get());
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);

  // Our own code follows redirects and answers no authentication
  // challenge; no cookies are kept.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (req.http2) {
    // Systems without HTTP/2 in WinHTTP refuse the option: HTTP/1.1 then.
    DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    (void)WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - HopClock::now() +
                                                                          kOwnLimitSlack);
  const int limit = int(std::clamp<long long>(left.count(), 1, 0x7fffffff));
  WinHttpSetTimeouts(request, limit, limit, limit, limit);

  std::wstring& headers = op->headers;
  headers = self->headerText(req.headers);
  if (req.basicAuth) {
    headers += L"Authorization: " + widen(basicCredentials(url)) + L"\r\n";
  }
  if (req.post) op->body = *req.body;
  if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          DWORD(headers.size()), req.post ? op->body.data() : WINHTTP_NO_REQUEST_DATA,
                          DWORD(op->body.size()), DWORD(op->body.size()), ctx)) {
    op->failWith(GetLastError());
  }

  op->wake.expires_at(req.deadline);
  while (!op->finished) {
    auto [ec] = co_await op->wake.async_wait(as_tuple(use_awaitable));
    if (!ec && !op->finished) op->finish(HopEnd::timeout);  // closing the handle ends the hop
  }
  // Resumed with the transport possibly gone: only op is touched.
  co_return std::move(op->result);
}

std::unique_ptr<Transport> makeTransport(asio::io_context& io, const Options& opts) {
  return std::make_unique<WinHttpTransport>(io, opts);
}

}  // namespace httpc
