/*
 * Takes one received message from the header test to its reply. serveMessage drops or rejects on
 * the header alone, decodes what passes, releases a large buffer and then awaits the routed
 * handler, with replies of every kind going through the same writer. If memory runs out while
 * decoding, routing or handling, the writer's reply count decides whether a SERVFAIL is still
 * owed. serveWithoutMemory goes straight to that SERVFAIL after the header test.
 */
#include "dnsfront/serve.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "dns/skeleton.hpp"

namespace dnsfront {

namespace {

// Reads a big-endian field; the caller ensures that off + 1 is inside the view. Without the
// unsigned casts a byte above 0x7F would sign-extend and spoil the result.
std::uint16_t u16(std::string_view b, std::size_t off) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[off]) << 8) |
                                    static_cast<unsigned char>(b[off + 1]));
}

}  // namespace

Verdict checkHeader(std::string_view wire) {
  if (wire.size() < dns::kHeaderSize) return Verdict::drop;
  const std::uint16_t flags = u16(wire, 2);
  // Tested before anything that replies: answering a response could set two servers answering each
  // other without end.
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
  // NOTIMP for flags 0x2d10: the mask keeps 0x0110, QR makes it 0x8110 and the opcode bits 0x2800
  // make it 0xa910. The query's own RCODE bits fall outside both masks.
  r.flags = static_cast<std::uint16_t>((flags & (tc | rd | ra | ad | cd)) | qr);
  if (rcode == dns::rcode::notImp) r.flags |= flags & 0x7800;
  r.rcode = rcode;
  if (question) r.question.push_back(*question);
  return r;
}

namespace {

// Out of memory on a query's way: SERVFAIL, with the question when there
// is memory for it, else from the header alone, which needs none.
asio::awaitable<void> replyOutOfMemory(CountingWriter& w, std::string_view header, const dns::Message& query) {
  dns::Message head;
  head.id = u16(header, 0);
  head.flags = u16(header, 2) & 0xFFF0;
  // The retry stands after the try block because co_await is not allowed in a catch handler. A
  // write that returns an error still counts as sent; only bad_alloc leads to the second attempt.
  bool sent = false;
  try {
    if (!query.question.empty()) {
      head.question.push_back(query.question.front());
      (void)co_await w.writeMsg(dns::replySkeleton(head, dns::rcode::servFail));
      sent = true;
    }
  } catch (const std::bad_alloc&) {
  }
  if (sent) co_return;
  head.question.clear();
  try {
    (void)co_await w.writeMsg(dns::replySkeleton(head, dns::rcode::servFail));
  } catch (const std::bad_alloc&) {
    // Not even the 12 bytes: the client asks again.
  }
}

}  // namespace

asio::awaitable<void> serveMessage(std::string& wire, CountingWriter& w, const RouteTable& routes) {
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
  // A copy, because `wire` may be emptied below while the header is still needed for a rejection
  // or a SERVFAIL.
  std::array<char, dns::kHeaderSize> headerBytes;
  std::copy_n(wire.begin(), headerBytes.size(), headerBytes.begin());
  const std::string_view header(headerBytes.data(), headerBytes.size());
  dns::Message query;
  Error bad;
  bool outOfMemory = false;
  try {
    bad = dns::decode(wire, query);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  // The handler's exchange can last seconds: a large frame is not kept
  // beside its decoded form.
  if (wire.capacity() > kFrameKept) std::string().swap(wire);
  // Compared with the count after the handler rather than with zero, so replies the writer sent
  // for earlier messages do not matter.
  const std::uint32_t before = w.handedOn();
  if (!outOfMemory) {
    try {
      if (bad) {
        const dns::Question* q = query.question.empty() ? nullptr : &query.question.front();
        (void)co_await w.writeMsg(rejection(header, dns::rcode::formErr, q));
        co_return;
      }
      const Handler* h = query.question.empty()
                             ? nullptr
                             : routes.lookup(query.question.front().name, query.question.front().qtype);
      if (!h) {
        // No question (only a message that ends right after its header
        // gets here without one), or no route for it.
        (void)co_await w.writeMsg(dns::replySkeleton(query, dns::rcode::refused));
        co_return;
      }
      co_await (*h)(w, query);
      co_return;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  if (w.handedOn() != before) co_return;  // answered before memory ran out
  co_await replyOutOfMemory(w, header, query);
}

asio::awaitable<void> serveWithoutMemory(std::string_view wire, CountingWriter& w) {
  // Drop also covers input under 12 bytes, so the header passed on is complete and its fields can
  // be read without a further check.
  if (checkHeader(wire) == Verdict::drop) co_return;
  co_await replyOutOfMemory(w, wire.substr(0, dns::kHeaderSize), dns::Message{});
}

}  // namespace dnsfront
