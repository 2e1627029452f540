// The one record of the running agent and the two operations that resolve a
// query: the cloud DoH exchange and the handler that falls back to plain DNS.
// Built once on the main task, read by every query task afterwards.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/fallback.hpp"
#include "base/result.hpp"
#include "dns/message.hpp"
#include "dnsfront/handler.hpp"
#include "httpc/client.hpp"

namespace agent {

struct Agent {
  std::string serverURL;
  std::string token;
  std::string listenAddr;
  std::string fallback;
  std::unique_ptr<httpc::Client> httpClient;
  std::unique_ptr<UdpClient> udpClient;

  // Answers one query: the cloud first, then the fallback resolver, then
  // SERVFAIL. Writes exactly one reply and at most one log line.
  asio::awaitable<void> handleDNS(dnsfront::ReplyWriter& w, const dns::Message& query) const;

  // POSTs the query to "<serverURL>/dns-query/<token>" and decodes a 200
  // reply. Exactly one of reply and error.
  asio::awaitable<base::Result<dns::Message>> queryCloudDoH(const dns::Message& query) const;
};

// Whether a reply is the cloud's sinkhole answer: its first answer record is
// an A record (any class) for 0.0.0.0.
bool isSinkhole(const dns::Message& reply);

// The query name as the log shows it: presentation form with A to Z lowered.
std::string logName(const dns::Name& name);

}  // namespace agent
