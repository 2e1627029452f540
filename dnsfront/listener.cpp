#include "dnsfront/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dns/message.hpp"
#include "dnsfront/serve.hpp"
#include "platform/datagram_batch.hpp"
#include "logging/logger.hpp"
#include "platform/error_text.hpp"
#include "platform/socket_options.hpp"

namespace dnsfront {

using base::ErrKind;
using std::chrono::steady_clock;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// Exceptions mean bugs: a task that throws is logged, never silently lost.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logging::log(std::string("[ERRO] tarefa interrompida: ") + x.what());
    } catch (...) {
      logging::log("[ERRO] tarefa interrompida");
    }
  });
}

// The operating system's own message for a failed call.
std::string cause(const char* call, const std::error_code& ec) {
  return std::string(call) + ": " + platform::errorText(ec);
}

template <class Protocol>
base::Result<typename Protocol::endpoint> resolveListen(asio::io_context& io, std::string_view addr,
                                                        const char* net) {
  auto hp = splitHostPort(addr);
  const std::string prefix = std::string("listen ") + net + " " + std::string(addr) + ": ";
  if (!hp) return Error{ErrKind::io, prefix + hp.err.text};
  const std::string& host = hp.value->host;
  std::error_code ec;
  typename Protocol::resolver r(io);
  if (host.empty()) {
    // All local addresses: the dual-stack IPv6 wildcard when the system has
    // IPv6 (openSocket falls back to IPv4).
    auto res = r.resolve(std::string_view("::"), hp.value->port, Protocol::resolver::passive, ec);
    if (ec || res.empty()) return Error{ErrKind::io, prefix + "lookup port " + hp.value->port + ": " + platform::errorText(ec)};
    return res.begin()->endpoint();
  }
  auto res = r.resolve(host, hp.value->port, ec);
  if (ec || res.empty()) return Error{ErrKind::io, prefix + "lookup " + host + ": " + platform::errorText(ec)};
  return res.begin()->endpoint();
}

template <class Socket, class Endpoint>
Error openSocket(Socket& s, Endpoint& ep, const std::string& prefix) {
  std::error_code ec;
  const bool wildcard6 = ep.address().is_v6() && ep.address().is_unspecified();
  s.open(ep.protocol(), ec);
  if (ec && wildcard6) {
    // No IPv6 here: all local IPv4 addresses then.
    ep = Endpoint(asio::ip::address_v4::any(), ep.port());
    s.open(ep.protocol(), ec);
  } else if (!ec && wildcard6) {
    s.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return {ErrKind::io, prefix + cause("socket", ec)};
  return {};
}

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view addr) {
  if (addr.empty()) return HostPort{"", "53"};
  HostPort hp;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Error{ErrKind::io, "missing ']' in address"};
    hp.host = std::string(addr.substr(1, close - 1));
    auto rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Error{ErrKind::io, "missing port in address"};
    hp.port = std::string(rest.substr(1));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error{ErrKind::io, "missing port in address"};
    if (addr.find(':') != colon) return Error{ErrKind::io, "too many colons in address"};
    hp.host = std::string(addr.substr(0, colon));
    hp.port = std::string(addr.substr(colon + 1));
  }
  if (hp.port.empty()) hp.port = "0";
  return hp;
}

// ---------------------------------------------------------------- UDP

namespace {

class UdpWriter final : public CountingWriter {
 public:
  UdpWriter(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& peer) : sock_(s), peer_(peer) {}

  asio::awaitable<Error> writeMsg(const dns::Message& msg) override {
    if (closed_) co_return Error{ErrKind::closed, "dns: writer closed"};
    if (Error e = dns::encode(msg, buf_)) co_return e;
    ++handedOn_;
    // No truncation and no TC: the reply goes out whole. Sent at once when
    // the socket takes it (nearly always): the task goes on in this turn of
    // the loop instead of waiting for a completion to be queued.
    std::error_code ec;
    sock_.send_to(asio::buffer(buf_), peer_, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, std::ignore) = co_await sock_.async_send_to(asio::buffer(buf_), peer_, tuple);
    }
    if (ec) co_return Error{ErrKind::io, "write udp: " + platform::errorText(ec)};
    co_return Error{};
  }
  Error close() override {
    if (closed_) return {ErrKind::closed, "dns: writer closed"};
    closed_ = true;
    return {};
  }
  bool closed() const override { return closed_; }

 private:
  asio::ip::udp::socket& sock_;
  asio::ip::udp::endpoint peer_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace

UdpListener::UdpListener(asio::io_context& io, std::string addr, const RouteTable& routes, QueryBudget& budget)
    : io_(io), addr_(std::move(addr)), routes_(routes), budget_(budget), sock_(io), tasks_(io.get_executor()),
      stopped_(io.get_executor()) {}

asio::awaitable<Error> UdpListener::serve() {
  const std::string prefix = "listen udp " + addr_ + ": ";
  auto ep = resolveListen<asio::ip::udp>(io_, addr_, "udp");
  if (!ep) co_return ep.err;
  if (Error e = openSocket(sock_, *ep.value, prefix)) co_return e;
  std::error_code ec;
  Error prep = platform::prepareUdpSocket(sock_.native_handle());
  if (!prep) prep = platform::prepareListenSocket(sock_.native_handle(), platform::Transport::udp);
  if (prep) {
    sock_.close(ec);
    co_return Error{ErrKind::io, prefix + prep.text};
  }
  // Room for a burst of a thousand queries while the loop is busy.
  platform::enlargeReceiveBuffer(sock_.native_handle(), kUdpReceiveBuffer);
  // Replies are sent without waiting; a full socket buffer says so instead
  // of blocking the loop.
  sock_.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    sock_.close(ignored);
    co_return Error{ErrKind::io, prefix + cause("ioctl", ec)};
  }
  sock_.bind(*ep.value, ec);
  if (ec) {
    std::error_code ignored;  // the bind's error is the one to report
    sock_.close(ignored);
    co_return Error{ErrKind::io, prefix + cause("bind", ec)};
  }
  started_ = true;

  Error failure;
  platform::DatagramBatch batch(kMaxUdpQuery);
  for (;;) {
    if (batch.full()) {
      // More may be queued: the tasks of this batch go first, then the
      // next batch is taken without waiting.
      co_await asio::post(io_, asio::use_awaitable);
      if (!started_) break;
    }
    const std::error_code rec = co_await batch.receive(sock_);
    if (!started_) break;  // shut down: what arrived after it is not served
    if (rec) {
      // A client that went away may leave an ICMP error behind; it says
      // nothing about this socket.
      if (rec == asio::error::connection_refused || rec == asio::error::connection_reset ||
          rec == asio::error::operation_aborted || rec == asio::error::interrupted) {
        continue;
      }
      failure = Error{ErrKind::io, "read udp " + addr_ + ": " + cause("recvfrom", rec)};
      break;
    }
    bool stopping = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Longer than a query may be: dropped rather than served truncated.
      if (batch.oversize(i) || batch.bytes(i).size() < dns::kHeaderSize) continue;
      QueryBudget::Held held = budget_.tryTake(batch.bytes(i).size());
      if (!held) {
        // No room: this datagram waits here, those behind it in the
        // kernel's buffer, until exchanges in flight end.
        try {
          QueryBudget::Waiter waiter(io_.get_executor(), batch.bytes(i).size());
          waiting_ = &waiter;
          held = co_await budget_.take(waiter);
        } catch (const std::bad_alloc&) {
          // Dropped: the client asks again.
        }
        waiting_ = nullptr;
        stopping = !started_;  // only the shut-down cancels a wait
        if (stopping) break;
        if (!held) continue;
      }
      bool spawned = false;
      tasks_.enter();
      try {
        spawn(io_, serveDatagram(std::string(batch.bytes(i)), batch.peer(i), std::move(held)));
        spawned = true;
      } catch (const std::bad_alloc&) {
        tasks_.leave();
      }
      if (!spawned) {
        // No memory for this datagram's task: it is answered from here,
        // with what needs none.
        UdpWriter w(sock_, batch.peer(i));
        try {
          co_await serveWithoutMemory(batch.bytes(i), w);
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (stopping) break;
  }
  co_await tasks_.drained();
  stopped_.set();
  sock_.close(ec);
  co_return failure;
}

asio::awaitable<void> UdpListener::serveDatagram(std::string bytes, asio::ip::udp::endpoint peer,
                                                [[maybe_unused]] QueryBudget::Held held) {
  TaskGuard guard(tasks_);
  UdpWriter w(sock_, peer);
  co_await serveMessage(bytes, w, routes_);
}

asio::awaitable<Error> UdpListener::shutDown() {
  if (!started_) co_return Error{ErrKind::notStarted, "dns: server not started"};
  started_ = false;
  std::error_code ec;
  if (sock_.is_open()) sock_.cancel(ec);
  if (waiting_) budget_.cancel(*waiting_);
  co_await stopped_.wait();
  co_return Error{};
}

// ---------------------------------------------------------------- TCP

// One accepted connection. The watchdog enforces the frame and write
// deadlines by cancelling the socket; `gen` ties each arming to the
// operation it guards, so a late expiry never hits a later operation.
struct TcpListener::Conn : std::enable_shared_from_this<TcpListener::Conn> {
  explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)), watchdog(sock.get_executor()) {}

  void arm(std::chrono::steady_clock::duration d) {
    const std::uint64_t g = ++gen;
    watchdog.expires_after(d);
    // An expiry may already be queued when the connection ends in the same
    // turn of the loop: the handler must not outlive its connection.
    watchdog.async_wait([self = weak_from_this(), g](std::error_code ec) {
      if (ec) return;
      const auto c = self.lock();
      if (c && g == c->gen) {
        std::error_code ignored;
        c->sock.cancel(ignored);
      }
    });
  }
  void disarm() {
    ++gen;
    watchdog.cancel();
  }

  asio::ip::tcp::socket sock;
  asio::steady_timer watchdog;
  std::uint64_t gen = 0;
  bool reading = false;
  bool closed = false;
  QueryBudget::Waiter* waiter = nullptr;  // while its next frame waits for room
};

namespace {

// Closes a connection that may still carry bytes the client sent after its
// last frame. Closing with unread bytes makes the kernel send RST (RFC 1122
// 4.2.2.13) and drop replies still waiting in the send queue, which a client
// that reads slowly would lose. So the FIN goes out after the replies, and
// what still arrives is read and discarded until the client closes too or
// the linger deadline passes.
asio::awaitable<void> lingerClose(TcpListener::Conn& c) {
  std::error_code ec;
  c.sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    std::array<char, 512> sink;
    c.reading = true;
    c.arm(kLingerTimeout);
    for (std::error_code rec; !rec;) {
      std::tie(rec, std::ignore) = co_await c.sock.async_read_some(asio::buffer(sink), tuple);
    }
    c.reading = false;
    c.disarm();
  }
  c.sock.close(ec);
  c.closed = true;
}

class TcpWriter final : public CountingWriter {
 public:
  explicit TcpWriter(TcpListener::Conn& c) : c_(c) {}

  asio::awaitable<Error> writeMsg(const dns::Message& msg) override {
    if (c_.closed) co_return Error{ErrKind::closed, "dns: writer closed"};
    if (Error e = dns::encode(msg, buf_)) co_return e;
    if (buf_.size() > 65535) co_return Error{ErrKind::tooLarge, "dns: message too large"};
    // RFC 1035 4.2.2: two-byte length prefix, sent with the message in one write.
    const unsigned char len[2] = {static_cast<unsigned char>(buf_.size() >> 8),
                                  static_cast<unsigned char>(buf_.size())};
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(len), asio::buffer(buf_)};
    ++handedOn_;
    c_.arm(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(c_.sock, bufs, tuple);
    c_.disarm();
    // Not kept for the next reply while the connection waits for a query.
    if (buf_.capacity() > kFrameKept) std::string().swap(buf_);
    if (ec) {
      // The client would not take its reply in time, or went away.
      std::error_code ignored;
      c_.sock.close(ignored);
      c_.closed = true;
      co_return Error{ErrKind::io, "write tcp: " + platform::errorText(ec)};
    }
    co_return Error{};
  }
  Error close() override {
    if (c_.closed) return {ErrKind::closed, "dns: writer closed"};
    c_.closed = true;
    std::error_code ignored;
    c_.sock.close(ignored);
    return {};
  }
  bool closed() const override { return c_.closed; }

 private:
  TcpListener::Conn& c_;
  std::string buf_;
};

// Reads a frame of `want` bytes (RFC 1035 4.2.2: the length the prefix
// announced) into `frame`. The buffer grows with the bytes that arrived, at
// most doubling, so a client that announces 65,535 bytes and sends a few
// costs a few hundred bytes, not 64 KiB.
asio::awaitable<std::error_code> readFrame(asio::ip::tcp::socket& sock, std::size_t want, std::string& frame) {
  constexpr std::size_t kFirstStep = 512;
  frame.clear();
  while (frame.size() < want) {
    const std::size_t have = frame.size();
    frame.resize(std::min(want, std::max(kFirstStep, 2 * have)));
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(frame.data() + have, frame.size() - have), tuple);
    frame.resize(have + n);
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

bool temporaryAcceptFailure(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

TcpListener::TcpListener(asio::io_context& io, std::string addr, const RouteTable& routes, QueryBudget& budget)
    : io_(io), addr_(std::move(addr)), routes_(routes), budget_(budget), acceptor_(io), tasks_(io.get_executor()),
      stopped_(io.get_executor()) {}

TcpListener::~TcpListener() = default;

asio::awaitable<Error> TcpListener::serve() {
  const std::string prefix = "listen tcp " + addr_ + ": ";
  auto ep = resolveListen<asio::ip::tcp>(io_, addr_, "tcp");
  if (!ep) co_return ep.err;
  if (Error e = openSocket(acceptor_, *ep.value, prefix)) co_return e;
  std::error_code ec;
  if (Error prep = platform::prepareListenSocket(acceptor_.native_handle(), platform::Transport::tcp)) {
    acceptor_.close(ec);
    co_return Error{ErrKind::io, prefix + prep.text};
  }
  const char* call = "bind";
  acceptor_.bind(*ep.value, ec);
  if (!ec) {
    call = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::error_code ignored;  // the failed call's error is the one to report
    acceptor_.close(ignored);
    co_return Error{ErrKind::io, prefix + cause(call, ec)};
  }
  started_ = true;

  Error failure;
  asio::steady_timer pause(io_);
  for (;;) {
    auto [aec, sock] = co_await acceptor_.async_accept(tuple);
    if (!started_) break;
    if (aec) {
      if (aec == asio::error::connection_aborted || aec == asio::error::connection_reset ||
          aec == asio::error::operation_aborted || aec == asio::error::interrupted) {
        continue;
      }
      if (temporaryAcceptFailure(aec)) {
        // Out of descriptors or memory for now: connections in progress will
        // free some. Pausing keeps TCP service alive through a burst.
        pause.expires_after(std::chrono::milliseconds(50));
        (void)co_await pause.async_wait(tuple);
        if (!started_) break;
        continue;
      }
      failure = Error{ErrKind::io, "accept tcp " + addr_ + ": " + cause("accept", aec)};
      break;
    }
    Conn* listed = nullptr;
    try {
      auto c = std::make_shared<Conn>(std::move(sock));
      tasks_.enter();
      TaskGuard entered(tasks_);  // until the task owns the count
      conns_.insert(c.get());
      listed = c.get();
      spawn(io_, serveConn(c, std::move(entered)));
    } catch (const std::bad_alloc&) {
      if (listed) conns_.erase(listed);
      // No memory for this connection: it is closed (its socket went with
      // the failed allocation), and the listener goes on.
    }
  }
  co_await tasks_.drained();
  stopped_.set();
  acceptor_.close(ec);
  co_return failure;
}

asio::awaitable<void> TcpListener::serveConn(std::shared_ptr<Conn> c, [[maybe_unused]] TaskGuard guard) {
  // Whatever ends this task (an allocation failure included), the shut-down
  // must never find the connection listed once it is gone.
  struct Unlist {
    std::unordered_set<Conn*>& set;
    Conn* c;
    ~Unlist() { set.erase(c); }
  } unlist{conns_, c.get()};
  TcpWriter w(*c);
  std::string frame;
  auto timeout = steady_clock::duration(kFirstQueryTimeout);
  int count = 0;
  for (; count < kMaxFrames && started_ && !c->closed; ++count) {
    // One deadline covers the whole frame, length and message.
    const auto deadline = steady_clock::now() + timeout;
    c->reading = true;
    c->arm(timeout);
    unsigned char len[2];
    auto [ec, n] = co_await asio::async_read(c->sock, asio::buffer(len), tuple);
    const std::size_t size = (std::size_t(len[0]) << 8) | len[1];
    QueryBudget::Held held;
    if (!ec) held = budget_.tryTake(size);
    if (!ec && !held) {
      if (budget_.waiting(size) >= kMaxFramesWaiting) break;
      // No room: the frame waits in the kernel's buffer. The client is not
      // the slow one meanwhile, so its deadline stands still.
      c->reading = false;
      c->disarm();
      const auto left = deadline - steady_clock::now();
      {
        QueryBudget::Waiter waiter(io_.get_executor(), size);
        c->waiter = &waiter;
        struct Unhook {
          Conn& c;
          ~Unhook() { c.waiter = nullptr; }
        } unhook{*c};
        held = co_await budget_.take(waiter);
      }
      if (!held || !started_) break;  // only the shut-down cancels a wait
      c->reading = true;
      c->arm(std::max(left, steady_clock::duration::zero()));
    }
    if (!ec) {
      try {
        ec = co_await readFrame(c->sock, size, frame);
      } catch (const std::bad_alloc&) {
        ec = asio::error::no_memory;  // closed like any frame that cannot be read
      }
    }
    c->reading = false;
    c->disarm();
    if (ec || !started_) break;
    co_await serveMessage(frame, w, routes_);
    timeout = kIdleTimeout;
  }
  // Right after the last frame: frames sent behind it are never served, but
  // the replies already written must still reach the client.
  if (count == kMaxFrames && started_ && !c->closed) co_await lingerClose(*c);
  if (!c->closed) {
    std::error_code ignored;
    c->sock.close(ignored);
    c->closed = true;
  }
}

asio::awaitable<Error> TcpListener::shutDown() {
  if (!started_) co_return Error{ErrKind::notStarted, "dns: server not started"};
  started_ = false;
  std::error_code ec;
  acceptor_.close(ec);
  // Idle connections end now, and those waiting for room in the budget;
  // those whose handler runs still send its reply.
  for (Conn* c : conns_) {
    if (c->reading) c->sock.cancel(ec);
    if (c->waiter) budget_.cancel(*c->waiter);
  }
  co_await stopped_.wait();
  co_return Error{};
}

}  // namespace dnsfront
