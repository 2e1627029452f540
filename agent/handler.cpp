#include "agent/agent.hpp"

#include <new>

#include "agent/mask.hpp"
#include "dns/skeleton.hpp"
#include "logging/logger.hpp"

namespace agent {

bool isSinkhole(const dns::Message& reply) {
  if (reply.answer.empty()) return false;
  const dns::Record& first = reply.answer.front();
  return first.rtype == dns::type::A && first.rdata == std::string_view("\0\0\0\0", 4);
}

std::string logName(const dns::Name& name) {
  std::string s = name.text();
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

asio::awaitable<void> Agent::handleDNS(dnsfront::ReplyWriter& w, const dns::Message& query) const {
  if (query.question.empty()) {
    (void)co_await w.writeMsg(dns::replySkeleton(query, dns::rcode::servFail));
    co_return;
  }
  const std::string name = logName(query.question.front().name);

  // Running out of memory fails this query's step only (then the fallback,
  // then SERVFAIL); the agent goes on serving the others.
  base::Result<dns::Message> cloud;
  try {
    cloud = co_await queryCloudDoH(query);
  } catch (const std::bad_alloc&) {
    cloud = base::Error{base::ErrKind::io, "out of memory"};
  }
  if (cloud.value) {
    dns::Message& reply = *cloud.value;
    reply.id = query.id;
    (void)co_await w.writeMsg(reply);
    if (isSinkhole(reply)) {
      logging::log("[BLOQUEADO] " + name + " -> 0.0.0.0 (Sinkhole)");
    } else {
      logging::log("[OK] " + name + " (Nuvem DoH)");
    }
    co_return;
  }

  // The error text may quote the request URL, and with it the token.
  logging::log("[FALLBACK] Falha na nuvem (" + maskSecrets(cloud.err.text, token) + "). Consultando fallback " +
               fallback + " para " + name);
  base::Result<dns::Message> fb;
  try {
    fb = co_await udpClient->exchange(query, fallback);
  } catch (const std::bad_alloc&) {
    fb = base::Error{base::ErrKind::io, "out of memory"};
  }
  if (fb.value && !fb.err) {
    fb.value->id = query.id;
    (void)co_await w.writeMsg(*fb.value);
    co_return;
  }
  (void)co_await w.writeMsg(dns::replySkeleton(query, dns::rcode::servFail));
}

}  // namespace agent
