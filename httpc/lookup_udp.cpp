// The resolver's wire: one lookup as two datagrams, A and AAAA, from a
// fresh socket (a port of the system's choosing) with random IDs (RFC 5452
// 9.2), connected to the name server so that only its datagrams arrive.
// Replies are believed only after the checks of lookup.hpp. No retry, no
// TCP: the lookup ends when both questions are answered (or one says the
// name does not exist), kResolutionDelay after the first addresses came
// (RFC 8305 3), or at kLookupTimeout.
#include <random>
#include <unordered_set>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "httpc/resolver.hpp"
#include "platform/error_text.hpp"
#include "platform/socket_options.hpp"

namespace httpc {
namespace {

using asio::ip::udp;

// Datagrams handled per wake-up, so that a flood cannot hold the loop; the
// rest wait for the next turn (and the deadline still ends the lookup).
constexpr int kDatagramsPerWake = 32;

class UdpLookupWire final : public LookupWire {
 public:
  UdpLookupWire(asio::io_context& io, udp::endpoint server) : io_(io), server_(server) {}
  ~UdpLookupWire() override {
    for (Ask* a : live_) a->end();
  }
  void ask(const dns::Name& name, Done done) override;

 private:
  struct Ask {
    Ask(asio::io_context& io, Lookup l, Done d)
        : sock(io), deadline(io), delay(io), lookup(std::move(l)), done(std::move(d)) {}
    void end() {
      over = true;
      asio::error_code ignored;
      sock.close(ignored);
      deadline.cancel();
      delay.cancel();
    }
    udp::socket sock;
    asio::steady_timer deadline;
    asio::steady_timer delay;
    bool delayArmed = false;
    bool over = false;  // handlers that find it set touch nothing else
    Lookup lookup;
    Done done;
    std::vector<char> buf;
  };

  void wait(const std::shared_ptr<Ask>& a);
  void received(const std::shared_ptr<Ask>& a);
  void finish(const std::shared_ptr<Ask>& a, LookupResult r);
  void finish(const std::shared_ptr<Ask>& a, std::string cause) {
    finish(a, a->lookup.result(cause));
  }

  asio::io_context& io_;
  udp::endpoint server_;
  std::unordered_set<Ask*> live_;
};

void UdpLookupWire::ask(const dns::Name& name, Done done) {
  std::random_device rd;
  const auto idA = static_cast<std::uint16_t>(rd());
  auto idAAAA = static_cast<std::uint16_t>(rd());
  if (idAAAA == idA) idAAAA ^= 0x8000;
  auto a = std::make_shared<Ask>(io_, Lookup(name, idA, idAAAA), std::move(done));
  live_.insert(a.get());

  asio::error_code ec;
  std::string failed;
  a->sock.open(server_.protocol(), ec);
  if (!ec) {
    if (base::Error e = platform::prepareUdpSocket(a->sock.native_handle())) failed = e.text;
  }
  if (!ec && failed.empty()) a->sock.connect(server_, ec);
  if (!ec && failed.empty()) a->sock.non_blocking(true, ec);
  for (int f = 0; f < 2 && !ec && failed.empty(); ++f) {
    const std::string q = a->lookup.query(f);
    (void)a->sock.send(asio::buffer(q), 0, ec);
  }
  if (ec) failed = platform::errorText(ec);
  if (!failed.empty()) {
    asio::post(io_, [this, a, failed] {
      if (!a->over) finish(a, failed);
    });
    return;
  }
  a->buf.resize(platform::datagramReceiveSize(kLookupReplyMax));
  a->deadline.expires_after(kLookupTimeout);
  a->deadline.async_wait([this, a](const asio::error_code& e) {
    if (e || a->over) return;
    finish(a, "i/o timeout");
  });
  wait(a);
}

void UdpLookupWire::wait(const std::shared_ptr<Ask>& a) {
  a->sock.async_wait(udp::socket::wait_read, [this, a](const asio::error_code& ec) {
    if (a->over) return;
    if (ec) {
      finish(a, platform::errorText(ec));
      return;
    }
    received(a);
  });
}

void UdpLookupWire::received(const std::shared_ptr<Ask>& a) {
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    asio::error_code ec;
    const std::size_t n = a->sock.receive(asio::buffer(a->buf), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    // An ICMP port unreachable, as the fallback exchange treats it (and
    // Windows does not report it): the wait goes on to the deadline.
    if (ec == asio::error::connection_refused || ec == asio::error::interrupted) continue;
    if (ec) {
      finish(a, platform::errorText(ec));
      return;
    }
    if (!a->lookup.take(std::string_view(a->buf.data(), n))) continue;
    if (a->lookup.settled()) {
      finish(a, "i/o timeout");
      return;
    }
    if (a->lookup.usable() && !a->delayArmed) {
      a->delayArmed = true;
      a->delay.expires_after(kResolutionDelay);
      a->delay.async_wait([this, a](const asio::error_code& e) {
        if (e || a->over) return;
        finish(a, "i/o timeout");
      });
    }
  }
  wait(a);
}

void UdpLookupWire::finish(const std::shared_ptr<Ask>& a, LookupResult r) {
  a->end();
  live_.erase(a.get());
  Done done = std::move(a->done);
  done(std::move(r));
}

// "ip:port" or "[ip6]:port", the port 1 to 65535.
base::Result<udp::endpoint> parseServer(std::string_view text) {
  auto bad = base::Error{base::ErrKind::request, "the name server must be an IP address and port"};
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto addr = parseIpLiteral(host);
  if (!addr || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad;
  }
  const unsigned long p = std::stoul(std::string(port));
  if (p == 0 || p > 65535) return bad;
  return udp::endpoint(*addr, static_cast<unsigned short>(p));
}

}  // namespace

base::Result<std::unique_ptr<LookupWire>> makeUdpLookupWire(asio::io_context& io, std::string_view server) {
  auto ep = parseServer(server);
  if (!ep) return ep.err;
  return std::unique_ptr<LookupWire>(std::make_unique<UdpLookupWire>(io, *ep.value));
}

}  // namespace httpc
