#include "dnsfront/serve.hpp"

#include "dns/skeleton.hpp"

namespace dnsfront {

namespace {

std::uint16_t u16(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[off]) << 8) |
                                    static_cast<unsigned char>(b[off + 1]));
}

}  // namespace

Verdict checkHeader(std::string_view wire) {
  if (wire.size() < dns::kHeaderSize) return Verdict::drop;
  const std::uint16_t flags = u16(wire, 2);
  if (flags & dns::flag::qr) return Verdict::drop;
  const unsigned op = (flags >> 11) & 0xF;
  if (op != dns::opcode::query && op != dns::opcode::notify) return Verdict::notImp;
  if (u16(wire, 4) != 1) return Verdict::formErr;
  if (u16(wire, 6) > 1) return Verdict::formErr;
  if (u16(wire, 8) > 1) return Verdict::formErr;
  if (u16(wire, 10) > 2) return Verdict::formErr;
  return Verdict::accept;
}

dns::Message rejection(std::string_view header, std::uint16_t rcode, const dns::Question* question) {
  using namespace dns::flag;
  dns::Message r;
  r.id = u16(header, 0);
  const std::uint16_t flags = u16(header, 2);
  r.flags = static_cast<std::uint16_t>((flags & (tc | rd | ra | ad | cd)) | qr);
  if (rcode == dns::rcode::notImp) r.flags |= flags & 0x7800;
  r.rcode = rcode;
  if (question) r.question.push_back(*question);
  return r;
}

asio::awaitable<void> serveMessage(std::string_view wire, ReplyWriter& w, const RouteTable& routes) {
  switch (checkHeader(wire)) {
    case Verdict::drop:
      co_return;
    case Verdict::notImp:
      (void)co_await w.writeMsg(rejection(wire, dns::rcode::notImp, nullptr));
      co_return;
    case Verdict::formErr:
      (void)co_await w.writeMsg(rejection(wire, dns::rcode::formErr, nullptr));
      co_return;
    case Verdict::accept:
      break;
  }
  dns::Message query;
  if (dns::decode(wire, query)) {
    const dns::Question* q = query.question.empty() ? nullptr : &query.question.front();
    (void)co_await w.writeMsg(rejection(wire, dns::rcode::formErr, q));
    co_return;
  }
  if (query.question.empty()) {
    // Only a message that ends right after its header gets here.
    (void)co_await w.writeMsg(dns::replySkeleton(query, dns::rcode::refused));
    co_return;
  }
  const dns::Question& q = query.question.front();
  const Handler* h = routes.lookup(q.name, q.qtype);
  if (!h) {
    (void)co_await w.writeMsg(dns::replySkeleton(query, dns::rcode::refused));
    co_return;
  }
  co_await (*h)(w, query);
}

}  // namespace dnsfront
