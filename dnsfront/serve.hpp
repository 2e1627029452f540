// Serving one received message, the same on both transports: the header's
// acceptance test, decoding, the listener's own rejection replies, and the
// dispatch through the route table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dns/message.hpp"
#include "dnsfront/handler.hpp"
#include "dnsfront/route_table.hpp"

namespace dnsfront {

enum class Verdict { drop, notImp, formErr, accept };

// The acceptance test on the 12-byte header; the first matching row wins:
// responses are dropped, opcodes other than QUERY and NOTIFY get NOTIMP, a
// question count other than 1 or more than one answer or authority record or
// two additional records get FORMERR. Shorter input is dropped.
Verdict checkHeader(std::string_view wire);

// The received query turned into a reply in place (not the reply skeleton):
// ID kept, QR set, AA and Z cleared, TC RD RA AD CD kept, opcode kept for
// NOTIMP and 0 for FORMERR, no records; the question only when given.
dns::Message rejection(std::string_view header, std::uint16_t rcode,
                       const dns::Question* question);

// The listeners' writers. Each counts the replies it handed to its
// transport, so that serving a message can tell whether the query was
// answered when its handler ran out of memory.
class CountingWriter : public ReplyWriter {
 public:
  std::uint32_t handedOn() const { return handedOn_; }

 protected:
  std::uint32_t handedOn_ = 0;
};

// A frame buffer up to this capacity is kept for the connection's next
// frame; a larger one is released as soon as its message is decoded.
inline constexpr std::size_t kFrameKept = 512;

// Serves one message of 12 bytes or more through the writer. The handler
// runs on the decoded query alone: `wire` is released once decoded, unless
// it is no larger than kFrameKept. Every query that reaches the handler
// gets one reply even when memory runs out on its way (SERVFAIL then).
asio::awaitable<void> serveMessage(std::string& wire, CountingWriter& w, const RouteTable& routes);

// Out of memory before a task could serve the message: SERVFAIL from its
// header alone (nothing for a response), which takes no memory.
asio::awaitable<void> serveWithoutMemory(std::string_view wire, CountingWriter& w);

}  // namespace dnsfront
