// The reply skeleton: a fresh reply built from a query and a response code.
#pragma once

#include "dns/message.hpp"

namespace dns {

// ID and opcode of the query, QR set; RD and CD copied only for a standard
// query (opcode 0); the first question when there is one; nothing else, so
// no OPT record even when the query had one.
inline Message replySkeleton(const Message& query, std::uint16_t rc) {
  Message r;
  r.id = query.id;
  r.set(flag::qr, true);
  r.setOpcode(query.opcode());
  if (query.opcode() == opcode::query) {
    r.flags |= query.flags & (flag::rd | flag::cd);
  }
  r.rcode = rc;
  if (!query.question.empty()) r.question.push_back(query.question.front());
  return r;
}

}  // namespace dns
