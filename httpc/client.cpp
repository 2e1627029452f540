// The exchange of the HTTP client, the same on every platform: URL checks,
// header checks, the redirect loop, one deadline over every hop, gzip,
// the HTTP/2 repeat schedule and the error texts. One hop on the wire is
// the platform's transport (transport.hpp).
#include "httpc/client.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <random>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "httpc/reply.hpp"
#include "httpc/transport.hpp"
#include "httpc/url.hpp"
#include "logging/quote.hpp"

namespace httpc {
namespace {

using base::ErrKind;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr int kMaxRepeats = 7;

// RFC 9110 5.6.2.
bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// `Post "<url>": <cause>`, the URL quoted: after a redirect it is the
// server's.
std::string requestText(bool post, std::string_view display, std::string_view cause) {
  std::string out;
  out.reserve(display.size() + cause.size() + 10);
  out.append(post ? "Post " : "Get ");
  logging::appendQuoted(out, display);
  out.append(": ").append(cause);
  return out;
}

// A cause from below the exchange (the connection, TLS, the system, a
// server's framing) may carry what a peer chose, a host name from a
// Location for one: it stays as it is but for what is not printable UTF-8.
std::string fromBelow(std::string_view cause) {
  std::string out;
  logging::appendPrintable(out, cause);
  return out;
}

base::Error sendError(bool post, std::string_view display, std::string_view cause) {
  return base::Error{ErrKind::send, requestText(post, display, cause)};
}

}  // namespace

struct Client::Impl {
  Impl(asio::io_context& io, Options opts)
      : io_(io), opts_(std::move(opts)), transport_(makeTransport(io, opts_)) {}
  ~Impl() {
    // Waits between repeats end at once; their exchanges see alive_ gone.
    for (asio::steady_timer* p : pauses_) p->cancel();
    alive_.reset();
  }

  asio::io_context& io_;
  Options opts_;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unordered_set<asio::steady_timer*> pauses_;
  std::minstd_rand rng_{std::random_device{}()};

  // The parsed form of the last request URL: the agent posts to one URL.
  struct Target {
    Url url;
    std::string wire;  // url.wireText()
  };
  std::string lastUrl_;
  std::shared_ptr<const Target> lastTarget_;
  std::shared_ptr<const Target> targetFor(const std::string& raw) const {
    return lastTarget_ && raw == lastUrl_ ? lastTarget_ : nullptr;
  }
  std::shared_ptr<const Target> remember(const std::string& raw, Url url) {
    auto t = std::make_shared<Target>();
    t->url = std::move(url);
    if (!t->url.host.empty()) t->wire = t->url.wireText();
    lastUrl_ = raw;
    lastTarget_ = t;
    return t;
  }

  // The checked header set of the last request shape.
  std::vector<std::pair<std::string, std::string>> headerKey_;
  std::shared_ptr<const HeaderSet> headerSet_;
  base::Result<std::shared_ptr<const HeaderSet>> headerSet(const std::vector<std::pair<std::string, std::string>>& hs);

  static asio::awaitable<Result<Response>> run(Impl* impl, Request req);
};

base::Result<std::shared_ptr<const HeaderSet>> Client::Impl::headerSet(
    const std::vector<std::pair<std::string, std::string>>& hs) {
  if (headerSet_ && hs == headerKey_) return headerSet_;
  auto set = std::make_shared<HeaderSet>();
  auto& fields = set->fields;
  // Set, not added: a later value for the same name replaces an earlier one.
  for (const auto& [name, value] : hs) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
      return base::Error{ErrKind::request, "invalid header field name " + logging::quote(name)};
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Error{ErrKind::request, "invalid header field value for " + logging::quote(name)};
    }
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return equalsIgnoreCase(p.first, name); });
    if (it == fields.end()) {
      fields.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  auto has = [&](std::string_view n) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& p) { return equalsIgnoreCase(p.first, n); });
  };
  set->hasAccept = has("Accept");
  set->hasContentType = has("Content-Type");
  set->hasAuthorization = has("Authorization");
  // Asked for only when the caller left the encoding (and ranges) alone:
  // then the exchange decodes gzip itself.
  set->gzipAdded = !has("Accept-Encoding") && !has("Range");
  if (set->gzipAdded) fields.emplace_back("Accept-Encoding", "gzip");
  headerSet_ = set;
  headerKey_ = hs;
  return headerSet_;
}

// The exchange in own code. After every suspension it checks that the
// client still lives before touching it.
asio::awaitable<Result<Response>> Client::Impl::run(Impl* impl, Request req) {
  using asio::experimental::as_tuple;
  using asio::use_awaitable;

  std::shared_ptr<const Target> target = impl->targetFor(req.url);
  if (!target) {
    Result<Url> parsed = parseUrl(req.url);
    if (!parsed) co_return Error{ErrKind::request, redactParseFailure(req.url, parsed.err.text)};
    target = impl->remember(req.url, std::move(*parsed.value));
  }
  auto headers = impl->headerSet(req.headers);
  if (!headers) co_return std::move(headers.err);
  const bool gzip = (*headers.value)->gzipAdded;
  const bool authorization = (*headers.value)->hasAuthorization;

  Transport* transport = impl->transport_.get();
  std::weak_ptr<bool> alive = impl->alive_;
  const auto timeout = impl->opts_.timeout;
  const auto deadline = Clock::now() + timeout;

  bool post = true;
  bool firstHop = true;
  Response resp;
  ReplySink sink;
  sink.gzipAdded = gzip;
  sink.out = &resp.body;
  HopRequest hop;
  hop.headers = std::move(*headers.value);
  hop.body = &req.body;

  // Error texts only: the URL as given for the first request, as resolved
  // for a followed one; the password masked either way.
  auto display = [&] { return redactURL(firstHop ? std::string_view(req.url) : target->url.text()); };
  auto limit = [&] { return "client time limit (" + std::to_string(timeout.count()) + " ms) exceeded"; };
  auto closed = [&](bool reading) {
    return Error{reading ? ErrKind::read : ErrKind::send,
                 reading ? std::string("client closed while reading the body")
                         : requestText(post, display(), "client closed")};
  };
  auto timedOut = [&](bool reading) {
    if (reading) return Error{ErrKind::read, limit() + " or request cancelled while reading the body"};
    return sendError(post, display(), limit() + " while awaiting headers");
  };

  for (int request = 1;; ++request) {
    const Url& url = target->url;
    if (url.scheme != "http" && url.scheme != "https") {
      co_return sendError(post, display(), "unsupported protocol scheme " + logging::quote(url.scheme));
    }
    if (url.host.empty()) co_return sendError(post, display(), "http: no Host in request URL");
    hop.post = post;
    hop.url = &url;
    hop.target = &target->wire;
    hop.http2 = url.scheme == "https";
    // RFC 9110 11: the user information goes as Basic credentials, never
    // in the request target.
    hop.basicAuth = url.hasUserinfo && !authorization;

    // One hop, repeated when an HTTP/2 connection could not take it.
    for (int repeat = 0;; ++repeat) {
      if (Clock::now() >= deadline) co_return timedOut(false);
      sink.reset();
      hop.deadline = deadline;
      HopResult r = co_await transport->send(hop, sink);
      if (r.end == HopEnd::closed || alive.expired()) co_return closed(sink.readingBody);
      if (sink.stop == ReplySink::Stop::readFailed) co_return std::move(sink.readErr);
      if (r.end == HopEnd::done || r.end == HopEnd::stopped) break;
      if (r.end == HopEnd::timeout) co_return timedOut(sink.readingBody);
      if (sink.readingBody) co_return Error{ErrKind::read, fromBelow(r.cause)};
      if (!r.retryable || repeat >= kMaxRepeats) {
        if (r.lostAfterWrite) {
          co_return sendError(post, display(), "connection lost after the request was written; it is not sent again");
        }
        co_return sendError(post, display(), fromBelow(r.cause));
      }
      if (repeat > 0) {
        // 2^(k-1) s plus up to a tenth of it, in whole seconds.
        const double base = double(1 << (repeat - 1));
        std::uniform_real_distribution<double> share(0.0, 0.1);
        const auto pause = std::chrono::seconds(static_cast<long>(base * (1.0 + share(impl->rng_))));
        asio::steady_timer wait(impl->io_, std::min(Clock::now() + pause, deadline));
        // Listed for the client's destructor while it lasts, and unlisted on
        // every way out of this frame (a frame destroyed while suspended
        // included), unless the client is already gone.
        struct Listed {
          Impl* impl;
          const std::weak_ptr<bool>& alive;
          asio::steady_timer* t;
          ~Listed() {
            if (!alive.expired()) impl->pauses_.erase(t);
          }
        };
        impl->pauses_.insert(&wait);
        const Listed listed{impl, alive, &wait};
        (void)co_await wait.async_wait(as_tuple(use_awaitable));
        if (alive.expired()) co_return closed(false);
      }
    }

    if (sink.stop == ReplySink::Stop::statusAbort) {
      resp.status = sink.status;
      resp.body.clear();
      co_return std::move(resp);
    }
    if (sink.status == 200 && sink.stop == ReplySink::Stop::none) {
      if (sink.gunzip) {
        if (Error err = sink.gz->finish()) co_return std::move(err);
      }
      resp.status = 200;
      co_return std::move(resp);
    }
    const Redirect next = redirectFor(sink.status, sink.location);
    if (next == Redirect::none) {
      resp.status = sink.status;
      resp.body.clear();
      co_return std::move(resp);
    }
    Result<Url> target2 = resolveReference(url, sink.location);
    if (!target2) {
      // The server's text, quoted; a password in it masked as in ours.
      std::string why = "failed to parse Location header ";
      logging::appendQuoted(why, redactURL(sink.location));
      why.append(": ").append(redactCause(sink.location, target2.err.text));
      co_return sendError(post, display(), why);
    }
    post = next == Redirect::post;
    if (request >= kMaxRequests) co_return sendError(post, redactURL(sink.location), "stopped after 10 redirects");
    auto followed = std::make_shared<Target>();
    followed->url = std::move(*target2.value);
    if (!followed->url.host.empty()) followed->wire = followed->url.wireText();
    target = std::move(followed);
    firstHop = false;
  }
}

Client::Client(asio::io_context& io, Options opts) : impl_(std::make_unique<Impl>(io, std::move(opts))) {}

Client::~Client() = default;

asio::awaitable<Result<Response>> Client::post(Request req) {
  return Impl::run(impl_.get(), std::move(req));
}

}  // namespace httpc
