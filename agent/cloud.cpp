#include "agent/agent.hpp"

namespace agent {

using base::ErrKind;
using base::Error;

asio::awaitable<base::Result<dns::Message>> Agent::queryCloudDoH(const dns::Message& query) const {
  httpc::Request req;
  if (Error e = dns::encode(query, req.body)) co_return e;
  // The token goes in unescaped: characters with a meaning in a URL keep it.
  req.url.reserve(serverURL.size() + 11 + token.size());
  req.url.append(serverURL).append("/dns-query/").append(token);
  req.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};

  auto [resp, err] = co_await httpClient->post(std::move(req));
  if (err) co_return err;
  if (resp->status != 200) co_return Error{ErrKind::status, "HTTP status " + std::to_string(resp->status)};
  co_return dns::decode(resp->body);
}

}  // namespace agent
