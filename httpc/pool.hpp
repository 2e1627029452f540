// The idle bookkeeping of the connection pool, with no sockets and no
// clock of its own: the engine (engine.cpp) tells it when a connection
// falls idle or is taken, and closes what it is told to close. Keeping it
// pure lets the rules be tested with a fake clock:
// - an HTTP/1.1 connection that falls idle when its destination (scheme,
//   host, port) already holds perDestination idle ones is closed itself;
// - when more than `total` HTTP/1.1 connections would lie idle, the least
//   recently used one is closed;
// - any idle connection (HTTP/2 ones too: they count towards no limit) is
//   closed once it has been idle for idleTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace httpc {

class IdleLedger {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int perDestination = 10;
    int total = 50;
    Clock::duration idleTimeout = std::chrono::seconds(60);
  };

  explicit IdleLedger(Limits limits) : limits_(limits) {}

  // The connection lies idle from `now` on. counted: an HTTP/1.1
  // connection, under the per-destination and total limits. Returns the
  // connections to close now (possibly `id` itself); they are out of the
  // ledger already.
  std::vector<Id> add(Id id, const std::string& destination, bool counted, Clock::time_point now);

  // Taken for a request, or closed: no longer idle. Unknown ids are ignored.
  void remove(Id id);

  // The most recently used idle counted connection of the destination,
  // taken out of the ledger.
  std::optional<Id> take(const std::string& destination);

  // The connections idle for idleTimeout or longer at `now`, taken out.
  std::vector<Id> expire(Clock::time_point now);

  // When the next idle connection runs out of time, if any is idle.
  std::optional<Clock::time_point> nextExpiry() const;

  bool contains(Id id) const { return where_.count(id) != 0; }
  int idleCounted() const { return counted_; }
  int idleAt(const std::string& destination) const;

 private:
  struct Entry {
    Id id;
    std::string destination;
    bool counted;
    Clock::time_point since;
  };
  void erase(std::list<Entry>::iterator it);

  Limits limits_;
  std::list<Entry> lru_;  // oldest first
  std::unordered_map<Id, std::list<Entry>::iterator> where_;
  std::unordered_map<std::string, int> perDestination_;
  int counted_ = 0;
};

}  // namespace httpc
