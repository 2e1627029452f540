/*
 * Keeps idle connections in one list in the order they were added, with a map from id to list node
 * and a tally per destination beside it. Removal goes through erase, which updates them together,
 * so the counts match the counted entries in the list. The order is one of time only while callers
 * pass a `now` that doesn't go back.
 */
#include "httpc/pool.hpp"

namespace httpc {

void IdleLedger::erase(std::list<Entry>::iterator it) {
  if (it->counted) {
    --counted_;
    auto d = perDestination_.find(it->destination);
    if (d != perDestination_.end() && --d->second == 0) perDestination_.erase(d);
  }
  // The node goes last, since its id and destination are read until then.
  where_.erase(it->id);
  lru_.erase(it);
}

std::vector<IdleLedger::Id> IdleLedger::add(Id id, const std::string& destination, bool counted,
                                            Clock::time_point now) {
  remove(id);
  std::vector<Id> close;
  if (counted) {
    if (idleAt(destination) >= limits_.perDestination) {
      close.push_back(id);  // this destination holds enough: the newcomer goes
      return close;
    }
    ++perDestination_[destination];
    ++counted_;
  }
  lru_.push_back(Entry{id, destination, counted, now});
  where_.emplace(id, std::prev(lru_.end()));
  // Uncounted entries are passed over: they don't lower counted_, so closing one wouldn't help.
  while (counted_ > limits_.total) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (!it->counted) continue;
      close.push_back(it->id);
      erase(it);
      break;
    }
  }
  return close;
}

void IdleLedger::remove(Id id) {
  auto w = where_.find(id);
  if (w != where_.end()) erase(w->second);
}

std::optional<IdleLedger::Id> IdleLedger::take(const std::string& destination) {
  if (idleAt(destination) == 0) return std::nullopt;
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    if (it->counted && it->destination == destination) {
      const Id id = it->id;
      erase(it);
      return id;
    }
  }
  return std::nullopt;
}

std::vector<IdleLedger::Id> IdleLedger::expire(Clock::time_point now) {
  std::vector<Id> out;
  // Looking at the front is enough, because whatever follows it was added later.
  while (!lru_.empty() && now - lru_.front().since >= limits_.idleTimeout) {
    out.push_back(lru_.front().id);
    erase(lru_.begin());
  }
  return out;
}

std::optional<IdleLedger::Clock::time_point> IdleLedger::nextExpiry() const {
  if (lru_.empty()) return std::nullopt;
  return lru_.front().since + limits_.idleTimeout;
}

int IdleLedger::idleAt(const std::string& destination) const {
  auto d = perDestination_.find(destination);
  return d == perDestination_.end() ? 0 : d->second;
}

}  // namespace httpc
