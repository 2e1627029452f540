// What a query handler sees of the DNS front end: the query and a writer
// that sends its reply back over the transport the query came on.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "dns/message.hpp"

namespace dnsfront {

using base::Error;

// One per received datagram, one per TCP connection. Used by one task only.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Encodes the message and sends it: one datagram, or one length-prefixed
  // frame. A closed writer fails and sends nothing; so does a message that
  // cannot be encoded.
  virtual asio::awaitable<Error> writeMsg(const dns::Message& msg) = 0;
  // UDP: marks the writer closed. TCP: also closes the connection. A second
  // close fails and does nothing.
  virtual Error close() = 0;
  virtual bool closed() const = 0;
};

// Called once per accepted query with a question; the task waits for it.
using Handler = std::function<asio::awaitable<void>(ReplyWriter&, const dns::Message&)>;

}  // namespace dnsfront
