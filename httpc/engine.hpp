// The engine's one class, shared by its files: engine.cpp (hops, the
// destinations and when to open, the pool), connection.cpp (TCP, TLS and
// the ordered write queue of one connection), engine_h2.cpp (the HTTP/2
// session on a connection) and engine_h1.cpp (the HTTP/1.1 exchange on a
// connection). Nothing outside these files includes it: the rest of the
// client sees the Transport of transport.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "httpc/eyeballs.hpp"
#include "httpc/h1.hpp"
#include "httpc/h2.hpp"
#include "httpc/pool.hpp"
#include "httpc/resolver.hpp"
#include "httpc/tls.hpp"
#include "httpc/transport.hpp"
#include "httpc/url.hpp"

namespace httpc {
namespace engine {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

inline constexpr std::size_t kSocketChunk = 16 * 1024;  // wire bytes read per receive
inline constexpr std::size_t kWriteBatch = 64 * 1024;   // frames gathered per TLS write
inline constexpr std::size_t kUnsolicitedShown = 4096;  // bytes of an unsolicited reply logged
inline constexpr std::size_t kOriginsKept = 16;
inline constexpr auto kIdleTrimAfter = std::chrono::seconds(1);
inline constexpr auto kReopenPause = std::chrono::milliseconds(250);
// Short enough that a server back from a restart is used again within a
// second; no hop waits it out (see pump).
inline constexpr auto kReopenPauseMax = std::chrono::milliseconds(500);

class Engine final : public Transport {
 public:
  struct Conn;
  struct Origin;
  enum class Proto { unknown, h2, h1 };

  // One hop, held in the frame of the coroutine that sends it.
  struct Stream : H2Stream {
    explicit Stream(asio::io_context& io) : wake(io) {}
    ~Stream() {
      // A frame destroyed while suspended (the loop shutting down).
      if (owner && !done) owner->detach(*this);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Engine* owner = nullptr;  // null once the engine is gone
    asio::steady_timer wake;  // cancelled when the hop ends
    Origin* origin = nullptr;
    Conn* conn = nullptr;  // the connection carrying it, once sent
    bool queued = false;   // in origin->waiting

    bool done = false;
    HopEnd end = HopEnd::done;
    bool lostAfterWrite = false;
  };

  // What the HTTP/1.1 parser finds, handed on to the hop's sink.
  struct H1Bridge final : H1Sink {
    Stream* st = nullptr;
    bool declined = false;  // head() wanted no body
    bool stopped = false;   // body() wanted no more
    bool onHead(const H1Head& h) override {
      st->headersDone = true;
      HopHead hh;
      hh.status = h.status;
      hh.location = h.location;
      hh.contentEncoding = h.contentEncoding;
      hh.haveEncoding = h.haveEncoding;
      hh.contentLength = h.contentLength;
      if (!st->sink->head(hh)) declined = true;
      return !declined;
    }
    bool onBody(std::string_view b) override {
      if (!st->sink->body(b)) stopped = true;
      return !stopped;
    }
  };

  struct Conn : std::enable_shared_from_this<Conn>, H2Owner {
    Conn(Engine& e, Origin& o, IdleLedger::Id i)
        : owner(&e), origin(&o), id(i), sock(e.io_), timer(e.io_), raceTimer(e.io_) {}
    void ended(H2Stream& st, HopEnd end) override { owner->finish(static_cast<Stream&>(st), end); }
    void answered() override { origin->failures = 0; }
    enum class State { opening, ready, closed };
    Engine* owner;
    Origin* origin;
    IdleLedger::Id id;
    tcp::socket sock;  // the attempt that won, once connected
    asio::steady_timer timer;  // the opening deadline

    // Opening: the destination's addresses raced (eyeballs.hpp), one
    // socket per attempt; cleared once one has connected.
    Addresses candidates;
    std::vector<std::unique_ptr<tcp::socket>> tries;
    Race race;
    asio::steady_timer raceTimer;  // the next attempt's start
    std::string lastCause;         // the latest attempt's failure
    std::unique_ptr<TlsSession> tls;  // null: plain TCP
    State state = State::opening;
    Proto proto = Proto::unknown;
    bool probe = false;  // opened after a failed opening, with no hop waiting on it
    bool readArmed = false;
    std::unique_ptr<char[]> in{new char[kSocketChunk]};
    std::string sniff;  // the first wire bytes of a TLS connection
    std::string plain;  // decrypted bytes not yet handled

    // The write queue: wire bytes in order; out[outAt..] not yet sent.
    std::string out;
    std::size_t outAt = 0;
    bool writeBlocked = false;
    std::uint64_t queuedTotal = 0;  // wire bytes ever queued
    std::uint64_t sentTotal = 0;    // wire bytes the socket took

    // HTTP/2: the session and its streams (h2.hpp).
    std::unique_ptr<H2Session> h2;
    bool flushPosted = false;
    std::string batch;  // frames gathered for one TLS write

    // HTTP/1.1.
    Stream* active = nullptr;
    bool used = false;    // a request went out on it
    bool reused = false;  // the current request is not its first
    std::uint64_t requestAt = 0;  // queuedTotal before the current request
    H1ResponseParser parser;
    H1Bridge bridge;
  };

  struct Origin {
    explicit Origin(asio::io_context& io) : retry(io) {}
    std::string scheme, host, port;  // as in the URL
    std::string key;                 // the destination: scheme, host, port
    std::string connectHost;         // unescaped, no brackets
    std::string connectPort;         // the scheme's port when the URL names none
    unsigned short portNumber = 0;    // connectPort as a number
    std::string authority;           // Host / :authority, the default port left out
    bool ipLiteral = false;
    bool tls = false;
    Proto proto = Proto::unknown;
    int failures = 0;                 // openings or sessions failed in a row
    std::optional<asio::ip::address> lastGood;  // the address that connected last
    // Why the last opening failed, until one works: a hop with no
    // connection to use fails with it at once (see pump).
    std::string openCause;
    // HTTP/2: the streams the server lets one connection carry in all
    // before it retires it with GOAWAY.
    H2Retirement retirement;
    Clock::time_point noOpenUntil{};  // after a failure: no new opening before
    asio::steady_timer retry;         // pumps again when the pause ends
    bool retryArmed = false;
    bool pumpPosted = false;
    std::vector<std::shared_ptr<Conn>> conns;
    std::deque<Stream*> waiting;
  };

  Engine(asio::io_context& io, const Options& opts);
  ~Engine() override;

  asio::awaitable<HopResult> send(const HopRequest& req, HopSink& sink) override {
    return hop(this, req, sink, originFor(*req.url));
  }

 private:
  static asio::awaitable<HopResult> hop(Engine* self, const HopRequest& req, HopSink& sink, Origin& o);

  Origin& originFor(const Url& u);
  void pump(Origin& o);
  void armRetry(Origin& o);
  void schedulePump(Origin& o);
  std::uint32_t room(const Conn& c) const;
  std::uint32_t perConnection(const Origin& o) const;
  void open(Origin& o);
  void race(const std::shared_ptr<Conn>& c, Addresses addrs);
  void raceStep(const std::shared_ptr<Conn>& c);
  void attempt(const std::shared_ptr<Conn>& c, std::size_t i);
  void attemptEnded(const std::shared_ptr<Conn>& c, std::size_t i, const asio::error_code& ec);
  void connected(const std::shared_ptr<Conn>& c);
  void handshake(const std::shared_ptr<Conn>& c);
  void ready(const std::shared_ptr<Conn>& c, Proto proto);
  void openFailed(const std::shared_ptr<Conn>& c, std::string cause);
  void noteFailure(Origin& o);
  void finish(Stream& st, HopEnd end);
  void cancel(Stream& st);
  void detach(Stream& st);

  // The connection layer.
  void armRead(const std::shared_ptr<Conn>& c);
  void onWire(const std::shared_ptr<Conn>& c, std::size_t n);
  void onClosedByPeer(const std::shared_ptr<Conn>& c, const std::string& cause);
  [[nodiscard]] bool queue(const std::shared_ptr<Conn>& c, std::string_view plain);
  [[nodiscard]] bool sendQueued(const std::shared_ptr<Conn>& c);
  void fail(const std::shared_ptr<Conn>& c, const std::string& cause);
  void close(Conn& c);
  void drop(Conn& c);

  // HTTP/2.
  void h2Submit(Conn& c, Stream& st);
  void h2Received(const std::shared_ptr<Conn>& c, bool readMore = true);
  void h2Flush(const std::shared_ptr<Conn>& c);
  bool h2Over(const std::shared_ptr<Conn>& c);
  void scheduleFlush(Conn& c);

  // HTTP/1.1.
  void h1Start(const std::shared_ptr<Conn>& c, Stream& st);
  // open: false when the server has closed behind these bytes.
  void h1Received(const std::shared_ptr<Conn>& c, bool open = true);
  // What is left of a connection's stream after a reply.
  enum class H1Rest {
    none,      // nothing: the connection may carry the next request
    unasked,   // bytes that no request asked for (now in plain)
    unusable,  // closed without a line: the server closed, the socket
               // failed, or only a TLS post-handshake message came
  };
  H1Rest h1Rest(Conn& c);
  void h1Lost(const std::shared_ptr<Conn>& c, const std::string& cause);
  void h1Unsolicited(const std::shared_ptr<Conn>& c);
  void h1LogUnsolicited(const Conn& c);
  const std::string& h1Fields(const HopRequest& req);

  // The pool.
  void becameIdle(Conn& c);
  void notIdle(Conn& c);
  void closeIds(const std::vector<IdleLedger::Id>& ids);
  void armIdleTimer(Clock::time_point at);
  void hopEnded();
  void armTrim(Clock::duration after);

  asio::io_context& io_;
  Options opts_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<TlsContext> tls_;
  std::string tlsSetupError_;  // non-empty: no TLS connection can be made
  H2Context h2ctx_;
  std::vector<std::unique_ptr<Origin>> origins_;
  IdleLedger ledger_;
  std::unordered_map<IdleLedger::Id, Conn*> conns_;
  IdleLedger::Id nextId_ = 1;
  asio::steady_timer idleTimer_;
  bool idleArmed_ = false;
  Clock::time_point idleAt_{};
  // The HTTP/1.1 field lines of the last header set.
  std::shared_ptr<const HeaderSet> h1Key_;
  std::string h1Fields_;
  std::string request_;  // the HTTP/1.1 request being written
  int inFlight_ = 0;
  Clock::time_point lastHopEnd_{};
  asio::steady_timer trimTimer_;
  bool trimArmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace engine
}  // namespace httpc
