// Serving one received message, the same on both transports: the header's
// acceptance test, decoding, the listener's own rejection replies, and the
// dispatch through the route table.
#pragma once

#include <cstdint>
#include <optional>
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

// Serves one message of 12 bytes or more through the writer.
asio::awaitable<void> serveMessage(std::string_view wire, ReplyWriter& w, const RouteTable& routes);

}  // namespace dnsfront
