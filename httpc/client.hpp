// The HTTP client of the cloud exchange: one POST with redirects, gzip, one
// deadline across every hop, pooled connections (HTTP/2 multiplexed), no
// proxy. Runs on the caller's io_context. The exchange (client.cpp) and one
// hop on the wire, the engine of own connections (transport.hpp,
// engine.cpp: TCP, TLS through tls.hpp, HTTP/2 or HTTP/1.1 on the same
// connection), are the same on every platform; only the TLS session below
// differs (OpenSSL on Linux, SChannel on Windows). Safe to call from any number of
// coroutines at once on that loop (it is not thread-safe: one loop, one
// thread).
//
// What it does on the wire:
// - Redirects: own loop, at most 10 requests; 301/302/303 go on as GET
//   without body, 307/308 as the same POST; each followed request carries
//   the caller's headers and no Referer. Up to 2,048 bytes of a redirect
//   body are read, then the connection is given up.
// - Retries: over HTTP/1.1 a request goes again on another connection only
//   when it failed on a reused connection before any byte of it was
//   written; a written POST is never sent twice. Over HTTP/2 a refused
//   stream, GOAWAY or a dead connection before any reply byte repeats the
//   hop at once, then after 1 s, 2 s, 4 s ... (at most 7 repeats, inside
//   the deadline).
// - HTTP/2: each connection carries up to the server's
//   SETTINGS_MAX_CONCURRENT_STREAMS (100 until they arrive, never more than
//   1,000); exchanges that find every connection full wait in order while
//   enough new connections open. A connection the server closes, or whose
//   session failed, leaves the pool at once (a read is always pending).
// - One pool: at most maxIdlePerHost idle HTTP/1.1 connections per
//   destination and maxIdle in all, least recently used closed first; any
//   idle connection closes after idleTimeout. Bytes arriving on an idle
//   HTTP/1.1 connection (plain or TLS) close it with a log line.
// - One User-Agent token for both protocols.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/result.hpp"

namespace httpc {

using base::Error;
using base::Result;

struct Options {
  std::chrono::milliseconds timeout{4000};     // the whole exchange
  int maxIdle = 50;                            // idle connections in all
  int maxIdlePerHost = 10;                     // idle connections per destination
  std::chrono::seconds idleTimeout{60};        // idle connection lifetime
  // The plain DNS server ("ip:port", "[ip6]:port") that host names the
  // hosts file does not give are looked up at, over UDP (resolver.hpp):
  // the agent's fallback resolver, never the system's, which may be the
  // agent itself. Empty: names come from the hosts file alone.
  std::string nameServer;
  // A PEM file of roots trusted besides the system's. For the test
  // binaries only: the agent never sets it and nothing outside the program
  // can reach it. Linux only; on Windows the roots are the system's alone
  // and a session context with this set fails.
  std::string extraRootsFile;
};

struct Request {
  std::string url;  // absolute URL text, parsed by the client (RFC 3986)
  std::vector<std::pair<std::string, std::string>> headers;  // set, not added
  std::string body;  // POSTed with its length; kept for 307/308 and retries
};

// No DNS message is longer (RFC 1035 4.2.2: a two-byte length), so no more
// of a reply body is kept; the rest is read and dropped.
inline constexpr std::size_t kMaxBodyKept = 65535;
// A gzip body that decodes to more than this fails at once (a DNS message
// followed by this much is no reply a server means): it bounds the time
// inflating one body can hold the loop.
inline constexpr std::size_t kMaxBodyInflated = 256 * 1024;

struct Response {
  int status = 0;
  // The first kMaxBodyKept bytes of the body, read to its end and gunzipped
  // when the reply said gzip. Read only when status == 200; for every other
  // status it is empty and the transfer is ended at the end of the headers.
  std::string body;
};

// Errors: ErrKind::request (URL text does not parse, bad % escape, a header
// name or value that cannot go on the wire; nothing is sent), ErrKind::send
// (scheme, host, connect, TLS, redirects, protocol, time limit before the
// final headers; the text names the method and the URL, password masked:
// `Post "https://h/dns-query/tok": <cause>`), ErrKind::read (body failure,
// gzip failure, a gzip body decoding to more than kMaxBodyInflated bytes,
// time limit while reading; also running out of memory for the body). A non-200 status is not an error
// here: see Response. Destroying the Client completes every post in flight
// with an error ("client closed") once the loop runs again.
class Client {
 public:
  Client(asio::io_context& io, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<Result<Response>> post(Request req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Display form of a URL for error texts and the log: the password of the
// user information replaced by "***"; everything else as given. When the
// user information cannot be told apart (a password with an unescaped "/"
// in it), everything between "//" and the last "@" is replaced; without
// "//", everything between the first ":" and the last "@" (url.hpp's
// findUserinfo).
std::string redactURL(std::string_view url);
// The parser's text `why` about url, with every quoted piece masked when
// the URL holds credentials.
std::string redactCause(std::string_view url, std::string_view why);
// The text of a URL that does not parse: `parse "<redactURL>": why`, the
// URL quoted as logging::quote does, `why` as redactCause gives it.
std::string redactParseFailure(std::string_view url, std::string_view why);

}  // namespace httpc
