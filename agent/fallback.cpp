#include "agent/fallback.hpp"

#include <algorithm>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "dnsfront/listener.hpp"
#include "platform/error_text.hpp"
#include "platform/socket_options.hpp"

namespace agent {

using base::ErrKind;
using base::Error;
using base::Result;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::size_t receiveSize(const dns::Message& query) {
  const dns::Record* opt = dns::lastOpt(query);
  if (opt && opt->rclass >= 512) return opt->rclass;
  return 512;
}

namespace {

bool endsWithTsig(const dns::Message& m) {
  return !m.additional.empty() && m.additional.back().rtype == dns::type::TSIG;
}

}  // namespace

// What the deadline's handler reaches. An expiry can already be queued when
// the exchange ends in the same loop turn (its reply and its deadline both
// ready), when cancelling the timer no longer stops it: so the handler holds
// this only weakly and finds it gone once the exchange has returned.
struct UdpClient::Pending {
  explicit Pending(asio::io_context& io) : sock(io), resolver(io) {}
  asio::ip::udp::socket sock;
  asio::ip::udp::resolver resolver;
  bool expired = false;
};

namespace {

// Arms `timer` to cancel what the exchange waits on at `when`.
void armDeadline(asio::steady_timer& timer, std::chrono::steady_clock::time_point when,
                 const std::shared_ptr<UdpClient::Pending>& p) {
  timer.expires_at(when);
  timer.async_wait([w = std::weak_ptr<UdpClient::Pending>(p)](std::error_code e) {
    if (e) return;
    const auto p = w.lock();
    if (!p) return;
    p->expired = true;
    std::error_code ignored;
    p->resolver.cancel();
    p->sock.cancel(ignored);
  });
}

}  // namespace

asio::awaitable<Result<dns::Message>> UdpClient::exchange(const dns::Message& query, std::string_view addr) const {
  using asio::ip::udp;
  // Opening (resolving a host name included) has the limit of its own.
  const auto openDeadline = std::chrono::steady_clock::now() + timeout_;
  asio::steady_timer timer(io_);
  struct Disarm {
    asio::steady_timer& t;
    ~Disarm() { t.cancel(); }
  } disarm{timer};
  const auto pending = std::make_shared<Pending>(io_);
  udp::socket& sock = pending->sock;

  // Opening: resolve the address and connect a fresh socket, within the limit.
  auto hp = dnsfront::splitHostPort(addr);
  if (!hp) co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + hp.err.text};
  udp::endpoint ep;
  std::error_code ec;
  const auto ip = asio::ip::make_address(hp.value->host, ec);
  if (!ec) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(hp.value->port.c_str(), &end, 10);
    if (*end != '\0' || port > 65535) co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": invalid port"};
    ep = udp::endpoint(ip, static_cast<unsigned short>(port));
  } else {
    armDeadline(timer, openDeadline, pending);
    auto [rec, res] = co_await pending->resolver.async_resolve(hp.value->host, hp.value->port, tuple);
    if (rec || res.empty()) {
      co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": lookup " + hp.value->host + ": " +
                                       (rec ? platform::errorText(rec) : std::string("no such host"))};
    }
    ep = res.begin()->endpoint();
  }
  sock.open(ep.protocol(), ec);
  if (ec) co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + platform::errorText(ec)};
  if (base::Error e = platform::prepareUdpSocket(sock.native_handle())) {
    co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + e.text};
  }
  sock.connect(ep, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + platform::errorText(ec)};

  const std::size_t rsize = receiveSize(query);

  // A signed query needs a key this client does not hold; a TSIG record
  // that reports BADSIG or BADKEY is sent unsigned (RFC 8945 5.3.2).
  std::string wire;
  if (endsWithTsig(query)) {
    auto tsigErr = dns::tsigError(query.additional.back());
    if (!tsigErr) co_return tsigErr.err;
    if (*tsigErr.value != dns::rcode::badSig && *tsigErr.value != dns::rcode::badKey) {
      co_return Error{ErrKind::encode, "dns: no TSIG secret for the query"};
    }
    dns::Message unsigned_ = query;
    if (Error e = dns::tsigClearSignature(unsigned_.additional.back())) co_return e;
    if (Error e = dns::encode(unsigned_, wire)) co_return e;
  } else if (Error e = dns::encode(query, wire)) {
    co_return e;
  }
  if (wire.size() > 65535) co_return Error{ErrKind::tooLarge, "dns: message too large"};
  // The most one datagram carries (RFC 768 over IPv4, RFC 791, or IPv6, RFC
  // 8200): a longer query, which only TCP brings, fails here as the send
  // would. Through the completion port the send's failure completed twice
  // under wine and crashed the .exe.
  if (wire.size() > (ep.address().is_v6() ? 65527u : 65507u)) {
    co_return Error{ErrKind::io, "write udp " + std::string(addr) + ": " +
                                     platform::errorText(std::error_code(asio::error::message_size))};
  }

  // Then one deadline, from now, for the send and every receive. A stale
  // expiry of the opening limit may still be queued: it finds the flag
  // reset below and only sets it, which the check after every wait reads
  // against the clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  pending->expired = false;
  armDeadline(timer, deadline, pending);
  auto expired = [&] { return pending->expired && std::chrono::steady_clock::now() >= deadline; };

  auto [sec, sent] = co_await sock.async_send(asio::buffer(wire), tuple);
  if (sec) co_return Error{ErrKind::io, "write udp " + std::string(addr) + ": " + (expired() ? "i/o timeout" : platform::errorText(sec))};
  wire = std::string();

  for (;;) {
    // The timer may fire while a received datagram waits to be handled, when
    // there is no receive for it to cancel: check before waiting again.
    if (expired()) co_return Error{ErrKind::timeout, "read udp " + std::string(addr) + ": i/o timeout"};
    // Wait for the datagram first and receive it into the loop's one
    // buffer only then, so that a pending exchange holds no buffer of the
    // size its query advertises.
    auto [wec] = co_await sock.async_wait(udp::socket::wait_read, tuple);
    if (wec == asio::error::operation_aborted && !expired()) continue;  // a stale expiry
    if (wec) co_return Error{ErrKind::timeout, "read udp " + std::string(addr) + ": " + (expired() ? "i/o timeout" : platform::errorText(wec))};
    // A buffer longer than the receive size tells a datagram too large for
    // it (on Windows one with room for any datagram: see
    // datagramReceiveSize).
    std::error_code rec;
    const std::size_t room = std::min(receiveBuffer_.size(), platform::datagramReceiveSize(rsize));
    const std::size_t n = sock.receive(asio::buffer(receiveBuffer_.data(), room), 0, rec);
    if (rec == asio::error::would_block) continue;
    if (rec == asio::error::connection_refused) {
      // ICMP port unreachable: not reported; wait on until the deadline.
      continue;
    }
    if (rec) co_return Error{ErrKind::timeout, "read udp " + std::string(addr) + ": " + platform::errorText(rec)};
    if (n > rsize) co_return Error{ErrKind::io, "dns: reply larger than the receive size"};
    if (n < dns::kHeaderSize) co_return Error{ErrKind::decode, "dns: short read"};
    auto reply = dns::decode(std::string_view(receiveBuffer_.data(), n));
    if (!reply) co_return reply.err;
    if (endsWithTsig(*reply.value)) co_return Error{ErrKind::decode, "dns: no TSIG secret for the reply"};
    if (reply.value->id != query.id) continue;
    co_return reply;
  }
}

}  // namespace agent
