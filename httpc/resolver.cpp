/*
 * Answers from what needs no waiting first, and only then puts the caller on a lookup. kept_ holds
 * answers past their expiry too, so that they can be served stale; flights_ holds one entry per
 * name being asked, with its waiters. resolve either answers or begins a flight through start;
 * landed takes the flight out, stores the answer or falls back on the kept one, and then calls the
 * waiters. Both tables use hostKey's form of the name, so spellings it maps together share an
 * answer and a lookup.
 */
#include "httpc/resolver.hpp"

#include <algorithm>

namespace httpc {

Resolver::Resolver(std::unique_ptr<LookupWire> wire, Settings settings)
    : wire_(std::move(wire)), settings_(std::move(settings)) {}

Resolver::~Resolver() {
  // The token goes first: a callback that still runs finds it expired and returns before touching
  // `this`.
  alive_.reset();
  wire_.reset();  // its lookups in flight end without a call
}

Resolver::Resolution Resolver::resolve(std::string_view host, Done done) {
  const std::string key = hostKey(host);
  if (auto ip = parseIpLiteral(key)) return {false, Addresses{*ip}};
  if (key == "localhost" || (key.size() > 10 && key.compare(key.size() - 10, 10, ".localhost") == 0)) {
    return {false, Addresses{asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()}};
  }
  const auto now = settings_.now();
  auto it = kept_.find(key);
  if (it != kept_.end()) {
    Kept& k = it->second;
    if (now < k.expires) {
      k.used = now;
      return {false, k.addrs};
    }
    if (!k.fromHosts && now < k.expires + kServeStaleFor) {
      // Stale: used at once while the renewal runs behind (the hosts file
      // first, then the name server).
      k.used = now;
      // With a renewal in flight, or one that failed less than kStaleRetry ago, the old addresses
      // are given without asking again.
      if (now >= k.retryAt && flights_.find(key) == flights_.end()) {
        Addresses listed = readHostsFile(settings_.hostsFile, key);
        if (!listed.empty()) {
          keep(key, listed, kHostsKept, true, now);
          return {false, std::move(listed)};
        }
        auto name = lookupName(key);
        // When nothing was started, landed will not run to set the retry time, so it is set here.
        if (!name || !start(key, *name.value)) k.retryAt = now + kStaleRetry;
      }
      return {false, k.addrs};
    }
    kept_.erase(it);
  }
  if (auto f = flights_.find(key); f != flights_.end()) {
    f->second.waiters.push_back(std::move(done));
    return {true, {}};
  }
  Addresses listed = readHostsFile(settings_.hostsFile, key);
  if (!listed.empty()) {
    keep(key, listed, kHostsKept, true, now);
    return {false, std::move(listed)};
  }
  if (!wire_) return {false, failure(key, settings_.serverError)};
  auto name = lookupName(key);
  if (!name) return {false, failure(key, name.err.text)};
  if (!start(key, *name.value)) return {false, failure(key, "too many lookups at once")};
  // Joining after start is early enough, because the wire never calls back from inside ask.
  flights_[key].waiters.push_back(std::move(done));
  return {true, {}};
}

bool Resolver::start(const std::string& key, const dns::Name& name) {
  if (!wire_ || flights_.size() >= kLookupsAtOnce) return false;
  flights_.emplace(key, Flight{});
  wire_->ask(name, [this, key, alive = std::weak_ptr<bool>(alive_)](LookupResult r) {
    if (alive.expired()) return;
    landed(key, std::move(r));
  });
  return true;
}

void Resolver::landed(const std::string& key, LookupResult r) {
  auto node = flights_.extract(key);
  if (node.empty()) return;
  std::vector<Done> waiters = std::move(node.mapped().waiters);
  const auto now = settings_.now();
  base::Result<Addresses> out;
  if (!r.addrs.empty()) {
    // A TTL of 5 s is kept for 30 s, one of two days for an hour.
    keep(key, r.addrs, std::clamp<Clock::duration>(r.ttl, kTtlFloor, kTtlCeiling), false, now);
    out = std::move(r.addrs);
  } else if (auto it = kept_.find(key);
             it != kept_.end() && !it->second.fromHosts && now < it->second.expires + kServeStaleFor) {
    // RFC 8767 4: the last good answer stands while the name server fails.
    it->second.retryAt = now + kStaleRetry;
    out = it->second.addrs;
  } else {
    out = failure(key, r.cause);
  }
  // A waiter may resolve again (another connection opening): the flight is
  // already out of the table.
  for (Done& w : waiters) w(out);
}

void Resolver::keep(const std::string& key, Addresses addrs, Clock::duration ttl, bool fromHosts,
                    Clock::time_point now) {
  // Only a new name pushes another out; a renewed one replaces its own entry.
  if (kept_.find(key) == kept_.end() && kept_.size() >= kNamesKept) {
    const auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                         [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept_.erase(oldest);
  }
  Kept& k = kept_[key];
  k.addrs = std::move(addrs);
  k.expires = now + ttl;
  k.used = now;
  k.retryAt = {};
  k.fromHosts = fromHosts;
}

base::Error Resolver::failure(const std::string& key, std::string_view cause) const {
  std::string text = "lookup " + key;
  if (!settings_.server.empty()) text.append(" via ").append(settings_.server);
  text.append(": ").append(cause);
  return base::Error{base::ErrKind::send, std::move(text)};
}

}  // namespace httpc
