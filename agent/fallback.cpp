#include "agent/fallback.hpp"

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

asio::awaitable<Result<dns::Message>> UdpClient::exchange(const dns::Message& query, std::string_view addr) const {
  using asio::ip::udp;
  // Opening (resolving a host name included) has the limit of its own.
  const auto openDeadline = std::chrono::steady_clock::now() + timeout_;
  asio::steady_timer timer(io_);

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
    udp::resolver resolver(io_);
    timer.expires_at(openDeadline);
    timer.async_wait([&resolver](std::error_code e) {
      if (!e) resolver.cancel();
    });
    auto [rec, res] = co_await resolver.async_resolve(hp.value->host, hp.value->port, tuple);
    timer.cancel();
    if (rec || res.empty()) {
      co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": lookup " + hp.value->host + ": " +
                                       (rec ? platform::errorText(rec) : std::string("no such host"))};
    }
    ep = res.begin()->endpoint();
  }
  udp::socket sock(io_);
  sock.open(ep.protocol(), ec);
  if (ec) co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + platform::errorText(ec)};
  if (base::Error e = platform::prepareUdpSocket(sock.native_handle())) {
    co_return Error{ErrKind::io, "dial udp " + std::string(addr) + ": " + e.text};
  }
  sock.connect(ep, ec);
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

  // Then one deadline, from now, for the send and every receive.
  bool expired = false;
  timer.expires_at(std::chrono::steady_clock::now() + timeout_);
  timer.async_wait([&sock, &expired](std::error_code e) {
    if (!e) {
      expired = true;
      std::error_code ignored;
      sock.cancel(ignored);
    }
  });
  struct Disarm {
    asio::steady_timer& t;
    ~Disarm() { t.cancel(); }
  } disarm{timer};

  auto [sec, sent] = co_await sock.async_send(asio::buffer(wire), tuple);
  if (sec) co_return Error{ErrKind::io, "write udp " + std::string(addr) + ": " + (expired ? "i/o timeout" : platform::errorText(sec))};

  // A buffer longer than the receive size tells a datagram too large for it.
  std::string buf(platform::datagramReceiveSize(rsize), '\0');
  for (;;) {
    // The timer may fire while a received datagram waits to be handled, when
    // there is no receive for it to cancel: check before waiting again.
    if (expired) co_return Error{ErrKind::timeout, "read udp " + std::string(addr) + ": i/o timeout"};
    auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), tuple);
    if (rec == asio::error::connection_refused && !expired) {
      // ICMP port unreachable: not reported; wait on until the deadline.
      continue;
    }
    if (rec) co_return Error{ErrKind::timeout, "read udp " + std::string(addr) + ": " + (expired ? "i/o timeout" : platform::errorText(rec))};
    if (n > rsize) co_return Error{ErrKind::io, "dns: reply larger than the receive size"};
    if (n < dns::kHeaderSize) co_return Error{ErrKind::decode, "dns: short read"};
    auto reply = dns::decode(std::string_view(buf.data(), n));
    if (!reply) co_return reply.err;
    if (endsWithTsig(*reply.value)) co_return Error{ErrKind::decode, "dns: no TSIG secret for the reply"};
    if (reply.value->id != query.id) continue;
    co_return reply;
  }
}

}  // namespace agent
