// The client against a scripted HTTP/1.1 server on 127.0.0.1 that runs on
// the same io_context (one thread, as in the agent).
#include "httpc/client.hpp"

#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <list>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace httpc {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;

  int count(std::string_view name) const {
    return int(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
  }
  std::string get(std::string_view name) const {
    for (const auto& h : headers) {
      if (sameName(h.first, name)) return h.second;
    }
    return {};
  }
};

// What the server does with one request.
struct Reply {
  std::string head;  // status line and header fields, without the blank line
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool stall = false;                  // write nothing, ever
  bool stallAfter = false;             // write head + body, then nothing more
  std::string unsolicited = {};        // written 100 ms after the reply
  bool closeNoReply = false;           // read the request, then hang up
  // After head and body, this many more bytes of filler in 16 KiB writes,
  // as fast as the client takes them (SIZE_MAX: until it hangs up, at most 10 s).
  std::size_t stream = 0;
};

Reply ok(std::string body, std::string extra = {}) {
  return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra, body};
}
Reply redirect(int status, std::string location) {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n",
               ""};
}

using Script = std::function<Reply(const Seen&)>;

class Server {
 public:
  Server(asio::io_context& io, Script script)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    asio::co_spawn(io_, accept(), asio::detached);
  }
  ~Server() { stop(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void stop() {
    asio::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s->close(ec);
    for (auto& t : timers_) t->cancel();
  }

  std::vector<Seen> seen;
  int connections = 0;
  int closedByPeer = 0;  // connections the client closed between requests

 private:
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    auto t = std::make_shared<asio::steady_timer>(io_, d);
    timers_.push_back(t);
    (void)co_await t->async_wait(kTuple);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      auto [ec] = co_await acceptor_.async_accept(*s, kTuple);
      if (ec) co_return;
      sockets_.push_back(s);
      asio::co_spawn(io_, serve(s, ++connections), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, int id) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), kTuple);
        if (ec) {
          ++closedByPeer;
          co_return;
        }
        buf.append(tmp, n);
      }
      Seen req;
      req.connection = id;
      std::string_view head(buf.data(), end);
      std::size_t lineEnd = head.find("\r\n");
      std::string_view first = head.substr(0, lineEnd);
      req.method = std::string(first.substr(0, first.find(' ')));
      req.target = std::string(first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1));
      std::size_t length = 0;
      while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
        std::size_t next = head.find("\r\n", lineEnd + 2);
        std::string_view line = head.substr(lineEnd + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                        : next - lineEnd - 2);
        std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (sameName(name, "content-length")) length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
        lineEnd = next;
      }
      while (buf.size() < end + 4 + length) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), kTuple);
        if (ec) co_return;
        buf.append(tmp, n);
      }
      req.body = buf.substr(end + 4, length);
      buf.erase(0, end + 4 + length);
      seen.push_back(req);
      Reply r = script_(req);
      if (r.delay.count() > 0) co_await sleep(r.delay);
      if (r.stall) {
        co_await sleep(30s);
        co_return;
      }
      if (r.closeNoReply) {
        asio::error_code ignored;
        s->close(ignored);
        co_return;
      }
      std::string out = r.head + "\r\n" + r.body;
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(out), kTuple);
      if (ec) co_return;
      if (r.stream > 0) {
        const std::string filler(16384, 'x');
        const auto until = Clock::now() + 10s;
        for (std::size_t sent = 0; sent < r.stream && Clock::now() < until;) {
          const std::size_t n = std::min(filler.size(), r.stream - sent);
          auto [wec, w] = co_await asio::async_write(*s, asio::buffer(filler.data(), n), kTuple);
          if (wec) co_return;
          sent += w;
        }
      }
      if (r.stallAfter) {
        co_await sleep(30s);
        co_return;
      }
      if (!r.unsolicited.empty()) {
        co_await sleep(100ms);
        (void)co_await asio::async_write(*s, asio::buffer(r.unsolicited), kTuple);
      }
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

std::string gzipOf(std::string_view plain) {
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, plain.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Request dnsPost(std::string url, std::string body = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)) {
  Request r;
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  r.body = std::move(body);
  return r;
}

// Paths: /ok/*, /status/<code>, /noloc, /r302, /r307, /badloc, /hostileloc,
// /hostileloop/<n>, /pwloc, /loop/<n>,
// /nine/<n>, /gz, /deflate, /badgz, /stall, /stallbody, /slowchain/<n>,
// /unsolicited, /target.
Reply script(const Seen& r) {
  const std::string& p = r.target;
  auto num = [&](std::string_view prefix) { return std::stoi(p.substr(prefix.size())); };
  if (p.rfind("/status/", 0) == 0) {
    // A body that never comes: reading it would run into the time limit.
    return Reply{"HTTP/1.1 " + p.substr(8) + " X\r\nContent-Length: 100\r\nLocation: /target\r\n", "", {}, false, true};
  }
  if (p == "/noloc") return Reply{"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n", ""};
  if (p == "/r302") return redirect(302, "target");
  if (p == "/r307") return redirect(307, "http://127.0.0.1:" + r.get("Host").substr(r.get("Host").find(':') + 1) +
                                             "/target");
  if (p == "/badloc") return redirect(302, "http://[::1");
  // What a hostile server puts in a Location: a forged line, terminal
  // escapes, a bell, bytes that are not UTF-8, a right-to-left override.
  if (p == "/hostileloc") return redirect(302, "/x\r2099/01/01 00:00:00 [OK] forged.\x1b]0;t\x07\xff");
  if (p.rfind("/hostileloop/", 0) == 0) {
    return redirect(302, "/hostileloop/" + std::to_string(num("/hostileloop/") + 1) + "/\xff\xe2\x80\xae");
  }
  if (p == "/pwloc") {
    return redirect(302, "http://user:hunter2@127.0.0.1:" + r.get("Host").substr(r.get("Host").find(':') + 1) +
                             "/%zz");
  }
  if (p == "/ftploc") return redirect(302, "ftp://127.0.0.1/x");
  if (p.rfind("/loop/", 0) == 0) return redirect(302, "/loop/" + std::to_string(num("/loop/") + 1));
  if (p.rfind("/nine/", 0) == 0) {
    int n = num("/nine/");
    return n <= 9 ? redirect(302, "/nine/" + std::to_string(n + 1)) : ok("after nine");
  }
  if (p.rfind("/slowchain/", 0) == 0) {
    Reply rr = redirect(307, "/slowchain/" + std::to_string(num("/slowchain/") + 1));
    rr.delay = 1500ms;
    return rr;
  }
  if (p == "/gz") return ok(gzipOf("decoded reply"), "Content-Encoding: GZip\r\n");
  if (p == "/deflate") return ok("raw-deflate-bytes", "Content-Encoding: deflate\r\n");
  if (p == "/badgz") return ok("definitely not gzip", "Content-Encoding: gzip\r\n");
  if (p == "/stall") return Reply{"", "", {}, true};
  if (p == "/hangup") {
    Reply rr;
    rr.closeNoReply = true;
    return rr;
  }
  if (p == "/stallbody") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", "partial", {}, false, true};
  if (p == "/unsolicited") {
    Reply rr = ok("first");
    rr.unsolicited = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    return rr;
  }
  return ok("body of " + p);
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<Client>(io, Options{}); }
  void TearDown() override {
    client.reset();
    server.stop();
    io.run_for(50ms);
  }

  // Runs the requests at once and waits (bounded) for all of them.
  std::vector<Result<Response>> runAll(std::vector<Request> reqs) {
    std::vector<Result<Response>> results(reqs.size());
    std::size_t left = reqs.size();
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i, req = std::move(reqs[i])]() mutable -> asio::awaitable<void> {
            results[i] = co_await client->post(std::move(req));
            --left;
          },
          asio::detached);
    }
    const auto until = Clock::now() + 15s;
    while (left > 0 && Clock::now() < until) io.run_one_until(until);
    EXPECT_EQ(left, 0u) << "exchanges still running";
    return results;
  }
  Result<Response> run(Request req) {
    std::vector<Request> one;
    one.push_back(std::move(req));
    return std::move(runAll(std::move(one))[0]);
  }

  asio::io_context io;
  Server server{io, script};
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, OkReplyAndTheRequestOnTheWire) {
  Request req = dnsPost(server.url("/dns-query/tok?x=1#frag"));
  const std::string body = req.body;
  Result<Response> r = run(std::move(req));
  ASSERT_TRUE(r) << r.err.text;
  EXPECT_EQ(r.value->status, 200);
  EXPECT_EQ(r.value->body, "body of /dns-query/tok?x=1");

  ASSERT_EQ(server.seen.size(), 1u);
  const Seen& s = server.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/dns-query/tok?x=1");
  EXPECT_EQ(s.body, body);
  for (const char* name : {"Content-Type", "Accept"}) {
    EXPECT_EQ(s.count(name), 1) << name;
    EXPECT_EQ(s.get(name), "application/dns-message") << name;
  }
  EXPECT_EQ(s.get("Content-Length"), "12");
  EXPECT_EQ(s.get("Accept-Encoding"), "gzip");
  EXPECT_EQ(s.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(s.get("User-Agent").empty());
  EXPECT_EQ(s.count("Transfer-Encoding") + s.count("Expect") + s.count("Authorization") + s.count("Referer"), 0);
}

TEST_F(ClientTest, UserinfoGoesAsBasicAuthAndIsMaskedInErrors) {
  const std::string port = std::to_string(server.port());
  Result<Response> r = run(dnsPost("http://us%40er:p%3Ass@127.0.0.1:" + port + "/dns-query/t"));
  ASSERT_TRUE(r) << r.err.text;
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].target, "/dns-query/t");
  EXPECT_EQ(server.seen[0].get("Authorization"), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"

  Result<Response> bad = run(dnsPost("http://user:secret@127.0.0.1:" + port + "/stall%zz"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err.text.find("secret"), std::string::npos) << bad.err.text;
  EXPECT_NE(bad.err.text.find("user:***@"), std::string::npos) << bad.err.text;
}

TEST_F(ClientTest, StatusOtherThan200EndsAtTheHeaders) {
  std::vector<Request> reqs;
  const std::vector<int> codes = {201, 204, 300, 304, 404, 500, 503};
  for (int c : codes) reqs.push_back(dnsPost(server.url("/status/" + std::to_string(c))));
  reqs.push_back(dnsPost(server.url("/noloc")));
  auto results = runAll(std::move(reqs));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    ASSERT_TRUE(results[i]) << codes[i] << ": " << results[i].err.text;
    EXPECT_EQ(results[i].value->status, codes[i]);
    EXPECT_TRUE(results[i].value->body.empty());
  }
  ASSERT_TRUE(results.back());
  EXPECT_EQ(results.back().value->status, 301);  // a redirect without Location
  EXPECT_EQ(server.seen.size(), codes.size() + 1);  // the 300 with Location was not followed
}

TEST_F(ClientTest, Redirect302FollowedWithGetKeepingHeaders) {
  Result<Response> r = run(dnsPost(server.url("/r302")));
  ASSERT_TRUE(r) << r.err.text;
  EXPECT_EQ(r.value->body, "body of /target");
  ASSERT_EQ(server.seen.size(), 2u);
  const Seen& s = server.seen[1];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/target");
  EXPECT_TRUE(s.body.empty());
  EXPECT_EQ(s.count("Content-Length"), 0);
  EXPECT_EQ(s.get("Content-Type"), "application/dns-message");
  EXPECT_EQ(s.get("Accept"), "application/dns-message");
  EXPECT_EQ(s.count("Referer"), 0);
}

TEST_F(ClientTest, Redirect307RepeatsThePost) {
  Request req = dnsPost(server.url("/r307"), std::string(300, 'q'));
  Result<Response> r = run(std::move(req));
  ASSERT_TRUE(r) << r.err.text;
  ASSERT_EQ(server.seen.size(), 2u);
  EXPECT_EQ(server.seen[1].method, "POST");
  EXPECT_EQ(server.seen[1].body, std::string(300, 'q'));
  EXPECT_EQ(server.seen[1].get("Content-Type"), "application/dns-message");
  EXPECT_EQ(server.seen[1].count("Referer"), 0);
}

TEST_F(ClientTest, RedirectLimitIsTenRequests) {
  auto results = runAll([&] {
    std::vector<Request> v;
    v.push_back(dnsPost(server.url("/loop/1")));
    v.push_back(dnsPost(server.url("/nine/1")));
    return v;
  }());
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].err.kind, base::ErrKind::send);
  EXPECT_NE(results[0].err.text.find("stopped after 10 redirects"), std::string::npos) << results[0].err.text;
  ASSERT_TRUE(results[1]) << results[1].err.text;
  EXPECT_EQ(results[1].value->body, "after nine");
  auto count = [&](std::string_view prefix) {
    return std::count_if(server.seen.begin(), server.seen.end(),
                         [&](const Seen& s) { return s.target.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("/loop/"), 10);
  EXPECT_EQ(count("/nine/"), 10);
}

TEST_F(ClientTest, BadRedirectTargetsFailTheSend) {
  auto results = runAll([&] {
    std::vector<Request> v;
    v.push_back(dnsPost(server.url("/badloc")));
    v.push_back(dnsPost(server.url("/ftploc")));
    return v;
  }());
  ASSERT_FALSE(results[0]);
  EXPECT_NE(results[0].err.text.find("failed to parse Location header"), std::string::npos) << results[0].err.text;
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].err.text.find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << results[1].err.text;
}

// A server's texts reach the error text quoted, whatever bytes they hold,
// and a password in them is masked as in the client's own URL.
TEST_F(ClientTest, ServerTextsInErrorsAreQuoted) {
  auto results = runAll([&] {
    std::vector<Request> v;
    for (const char* p : {"/hostileloc", "/hostileloop/1", "/pwloc"}) v.push_back(dnsPost(server.url(p)));
    return v;
  }());
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> want = {
      "Post \"" + server.url("/hostileloc") + "\": failed to parse Location header "
          "\"/x\\r2099/01/01 00:00:00 [OK] forged.\\x1b]0;t\\a\\xff\": invalid control character in URL",
      "Get \"/hostileloop/11/\\xff\\u202e\": stopped after 10 redirects",
      "Post \"" + server.url("/pwloc") + "\": failed to parse Location header "
          "\"http://user:***@127.0.0.1:" + port + "/%zz\": invalid URL escape \"***\"",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].err.text, want[i]);
  }
}

TEST_F(ClientTest, ContentEncoding) {
  auto results = runAll([&] {
    std::vector<Request> v;
    for (const char* p : {"/gz", "/deflate", "/badgz"}) v.push_back(dnsPost(server.url(p)));
    return v;
  }());
  ASSERT_TRUE(results[0]) << results[0].err.text;
  EXPECT_EQ(results[0].value->body, "decoded reply");
  ASSERT_TRUE(results[1]) << results[1].err.text;
  EXPECT_EQ(results[1].value->body, "raw-deflate-bytes");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].err.kind, base::ErrKind::read);
}

// Peak resident memory of this process so far, in KiB.
long peakKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  return static_cast<long>(c.PeakWorkingSetSize / 1024);
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
#endif
}

const std::string kDnsHeader("\x12\x34\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00", 12);

// Hostile bodies: whatever a reply announces or inflates to, at most
// kMaxBodyKept bytes of it are kept, and nothing is held for long.
TEST_F(ClientTest, BodyKeptUpToOneDnsMessage) {
  std::string longPlain = kDnsHeader;
  for (int i = 0; longPlain.size() < 100000; ++i) longPlain += std::to_string(i * 7919);
  const std::string bomb = gzipOf(std::string(64 << 20, '\0'));
  const std::string twoMB = std::to_string(2 << 20);
  Server hostile(io, [&](const Seen& r) -> Reply {
    const std::string& p = r.target;
    if (p == "/2mb") {
      // A DNS message first, then 2 MiB more: read to the end, first bytes kept.
      Reply rr = ok(kDnsHeader);
      rr.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDnsHeader.size() + (2 << 20)) + "\r\n";
      rr.stream = 2 << 20;
      return rr;
    }
    if (p == "/gz-long") return ok(gzipOf(longPlain), "Content-Encoding: gzip\r\n");
    if (p == "/gz-junk") return ok(gzipOf(kDnsHeader) + "junk after the gzip member", "Content-Encoding: gzip\r\n");
    if (p == "/bomb") return ok(bomb, "Content-Encoding: gzip\r\n");
    return ok("?");
  });
  const long before = peakKiB();
  struct Case {
    const char* path;
    std::size_t bodySize;  // 0: the read fails
    const char* errPart;
  };
  for (const Case& c : {Case{"/2mb", kMaxBodyKept, ""}, Case{"/gz-long", kMaxBodyKept, ""},
                        Case{"/gz-junk", 0, "gzip: "}, Case{"/bomb", 0, "decoded body longer than"}}) {
    const auto t0 = Clock::now();
    auto r = run(dnsPost(hostile.url(c.path)));
    EXPECT_LT(Clock::now() - t0, 3s) << c.path;
    if (c.bodySize > 0) {
      ASSERT_TRUE(r) << c.path << ": " << r.err.text;
      EXPECT_EQ(r.value->body.size(), c.bodySize) << c.path;
      EXPECT_EQ(r.value->body.substr(0, 12), kDnsHeader) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.err.kind, base::ErrKind::read) << c.path;
      EXPECT_NE(r.err.text.find(c.errPart), std::string::npos) << c.path << ": " << r.err.text;
    }
  }
  // The kept prefix is the body's own.
  EXPECT_EQ(run(dnsPost(hostile.url("/gz-long"))).value->body, longPlain.substr(0, kMaxBodyKept));
  hostile.stop();
  io.run_for(50ms);  // its coroutines end while it still exists
  // The 64 MiB of the bomb and the 2 MiB were never held.
  EXPECT_LT(peakKiB() - before, 24 * 1024);
}

// A body that never ends: read and dropped until the deadline, which fails
// the read; memory stays flat meanwhile.
TEST_F(ClientTest, EndlessBodyEndsAtTheDeadline) {
  Options opts;
  opts.timeout = 1500ms;
  client = std::make_unique<Client>(io, opts);
  Server endless(io, [](const Seen&) {
    Reply rr = ok(kDnsHeader);
    rr.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n";
    rr.stream = SIZE_MAX;
    return rr;
  });
  const long before = peakKiB();
  const auto t0 = Clock::now();
  auto r = run(dnsPost(endless.url("/endless")));
  endless.stop();
  io.run_for(50ms);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.kind, base::ErrKind::read);
  EXPECT_NE(r.err.text.find("time limit"), std::string::npos) << r.err.text;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  EXPECT_LT(peakKiB() - before, 24 * 1024);
}

TEST_F(ClientTest, UrlFailuresSendNothing) {
  const std::string port = std::to_string(server.port());
  struct Row {
    std::string url;
    base::ErrKind kind;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:" + port + "/dns-query/to%zzk", base::ErrKind::request, "invalid URL escape \"%zz\""},
      {"127.0.0.1:" + port + "/dns-query/t", base::ErrKind::send, "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:" + port + "/dns-query/t", base::ErrKind::send, "unsupported protocol scheme \"ftp\""},
      {"http:///dns-query/t", base::ErrKind::send, "http: no Host in request URL"},
  };
  std::vector<Request> reqs;
  for (const Row& r : rows) reqs.push_back(dnsPost(r.url));
  auto results = runAll(std::move(reqs));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_FALSE(results[i]) << rows[i].url;
    EXPECT_EQ(results[i].err.kind, rows[i].kind) << rows[i].url;
    EXPECT_NE(results[i].err.text.find(rows[i].text), std::string::npos) << results[i].err.text;
  }
  EXPECT_EQ(server.connections, 0);
}

// The three stages share one deadline; run at once so the test costs 4 s.
TEST_F(ClientTest, OneDeadlineOverHeadersBodyAndRedirects) {
  const auto start = Clock::now();
  auto results = runAll([&] {
    std::vector<Request> v;
    for (const char* p : {"/stall", "/stallbody", "/slowchain/1"}) v.push_back(dnsPost(server.url(p)));
    return v;
  }());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(secs, 3.9);
  EXPECT_LT(secs, 5.0);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].err.kind, base::ErrKind::send);
  EXPECT_NE(results[0].err.text.find("while awaiting headers"), std::string::npos) << results[0].err.text;
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].err.kind, base::ErrKind::read);
  EXPECT_NE(results[1].err.text.find("while reading the body"), std::string::npos) << results[1].err.text;
  ASSERT_FALSE(results[2]);
  EXPECT_NE(results[2].err.text.find("while awaiting headers"), std::string::npos) << results[2].err.text;
  EXPECT_EQ(std::count_if(server.seen.begin(), server.seen.end(),
                          [](const Seen& s) { return s.target.rfind("/slowchain/", 0) == 0; }),
            3);
}

TEST_F(ClientTest, ConnectionsAreReused) {
  ASSERT_TRUE(run(dnsPost(server.url("/a"))));
  ASSERT_TRUE(run(dnsPost(server.url("/b"))));
  ASSERT_TRUE(run(dnsPost(server.url("/r302"))));
  EXPECT_EQ(server.connections, 1);

  std::vector<Request> many;
  for (int i = 0; i < 30; ++i) many.push_back(dnsPost(server.url("/many/" + std::to_string(i))));
  auto results = runAll(std::move(many));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(results[i]) << results[i].err.text;
    EXPECT_EQ(results[i].value->body, "body of /many/" + std::to_string(i));
  }
}

// A reused HTTP/1.1 connection that dies after the POST was written, before
// the reply: the POST is not sent again on a fresh connection.
TEST_F(ClientTest, WrittenHttp11PostIsNeverSentTwice) {
  ASSERT_TRUE(run(dnsPost(server.url("/warm"))));
  Result<Response> r = run(dnsPost(server.url("/hangup")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.kind, base::ErrKind::send);
  EXPECT_NE(r.err.text.find("Post \"" + server.url("/hangup") + "\": "), std::string::npos) << r.err.text;
  EXPECT_EQ(std::count_if(server.seen.begin(), server.seen.end(), [](const Seen& s) { return s.target == "/hangup"; }),
            1);
}

TEST_F(ClientTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  Options opts;
  opts.idleTimeout = std::chrono::seconds(1);
  client = std::make_unique<Client>(io, opts);
  ASSERT_TRUE(run(dnsPost(server.url("/a"))));
  const auto until = Clock::now() + 3s;
  while (server.closedByPeer == 0 && Clock::now() < until) io.run_one_until(until);
  EXPECT_EQ(server.closedByPeer, 1);
  Result<Response> again = run(dnsPost(server.url("/b")));
  ASSERT_TRUE(again) << again.err.text;
  EXPECT_EQ(again.value->body, "body of /b");
  EXPECT_EQ(server.connections, 2);
}

TEST_F(ClientTest, UnsolicitedBytesOnAnIdleConnectionCloseIt) {
  Result<Response> first = run(dnsPost(server.url("/unsolicited")));
  ASSERT_TRUE(first) << first.err.text;
  EXPECT_EQ(first.value->body, "first");
  testing::internal::CaptureStderr();
  io.run_for(300ms);  // the stray reply arrives while the connection is idle
  Result<Response> second = run(dnsPost(server.url("/next")));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.err.text;
  EXPECT_EQ(second.value->status, 200);
  EXPECT_EQ(second.value->body, "body of /next");
  EXPECT_EQ(server.connections, 2);
  EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel starting with "
                     "\"HTTP/1.1 500 Internal Server Error\\r\\nContent-Length: 0\\r\\n\\r\\n\"; err="),
            std::string::npos)
      << log;
}

TEST_F(ClientTest, DestroyingTheClientCompletesPostsInFlight) {
  std::optional<Result<Response>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { got = co_await client->post(dnsPost(server.url("/stall"))); },
      asio::detached);
  const auto until = Clock::now() + 3s;
  while (server.seen.empty() && Clock::now() < until) io.run_one_until(until);
  ASSERT_EQ(server.seen.size(), 1u);
  client.reset();
  const auto until2 = Clock::now() + 3s;
  while (!got && Clock::now() < until2) io.run_one_until(until2);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_NE(got->err.text.find("client closed"), std::string::npos) << got->err.text;
}

// The proxy variables as a user's shell would set them (msvcrt has no
// setenv; an empty value there removes the variable, which is the same
// here: no exclusions).
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// A listener that only counts connections: the proxy the environment names.
TEST(ClientProxy, EnvironmentProxiesAreIgnored) {
  asio::io_context io;
  tcp::acceptor proxy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int proxied = 0;
  std::function<void()> acceptOne = [&] {
    proxy.async_accept([&](const asio::error_code& ec, tcp::socket) {
      if (ec) return;
      ++proxied;
      acceptOne();
    });
  };
  acceptOne();
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.local_endpoint().port());
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setEnv(v, proxyUrl.c_str());
  setEnv("NO_PROXY", "");
  Server server(io, script);
  {
    Client client(io, Options{});
    std::optional<Result<Response>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await client.post(dnsPost(server.url("/direct"))); },
        asio::detached);
    const auto until = Clock::now() + 5s;
    while (!got && Clock::now() < until) io.run_one_until(until);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->err.text;
    EXPECT_EQ(got->value->body, "body of /direct");
  }
  for (const char* v : vars) unsetEnv(v);
  unsetEnv("NO_PROXY");
  EXPECT_EQ(proxied, 0);
  EXPECT_EQ(server.seen.size(), 1u);
  server.stop();
  proxy.close();
  io.run_for(20ms);
}

}  // namespace
}  // namespace httpc
