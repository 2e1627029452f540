// The pool's idle accounting with a fake clock: per destination, in all
// (least recently used first), the idle time limit, HTTP/2 entries that
// count towards no limit.
#include "httpc/pool.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace httpc {
namespace {

using namespace std::chrono_literals;
using Clock = IdleLedger::Clock;
using Ids = std::vector<IdleLedger::Id>;

class Ledger : public testing::Test {
 protected:
  IdleLedger ledger{IdleLedger::Limits{10, 50, 60s}};
  Clock::time_point now = Clock::time_point{} + 1000s;

  // n connections of one destination fall idle, a second apart; ids from first.
  Ids fill(const std::string& dest, IdleLedger::Id first, int n) {
    Ids closed;
    for (int i = 0; i < n; ++i) {
      now += 1s;
      for (auto id : ledger.add(first + IdleLedger::Id(i), dest, true, now)) closed.push_back(id);
    }
    return closed;
  }
};

TEST_F(Ledger, TenPerDestinationTheEleventhIsClosed) {
  EXPECT_TRUE(fill("http://a:1", 1, 10).empty());
  EXPECT_EQ(fill("http://a:1", 11, 1), Ids{11});
  EXPECT_EQ(ledger.idleAt("http://a:1"), 10);
  // Other destinations have limits of their own: two of them hold 20.
  EXPECT_TRUE(fill("http://a:2", 100, 10).empty());
  EXPECT_EQ(ledger.idleCounted(), 20);
  EXPECT_EQ(ledger.idleAt("http://a:2"), 10);
}

TEST_F(Ledger, FiftyInAllTheLeastRecentlyUsedGoes) {
  Ids closed;
  for (int d = 0; d < 6; ++d) {
    for (auto id : fill("http://h:" + std::to_string(d), IdleLedger::Id(100 * d), 10)) closed.push_back(id);
  }
  // Six destinations of ten: 50 stay; the ten oldest (all of the first
  // destination, idle longest) were closed, one at a time as the others came.
  EXPECT_EQ(ledger.idleCounted(), 50);
  ASSERT_EQ(closed.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(closed[i], IdleLedger::Id(i));
  EXPECT_EQ(ledger.idleAt("http://h:0"), 0);
  EXPECT_EQ(ledger.idleAt("http://h:5"), 10);
}

TEST_F(Ledger, UseRefreshesTheOrder) {
  fill("http://a:1", 1, 10);
  fill("http://b:1", 20, 10);
  fill("http://c:1", 40, 10);
  fill("http://d:1", 60, 10);
  fill("http://e:1", 80, 10);
  // Connection 1 (the oldest) is used and comes back: now 2 is the oldest.
  ASSERT_EQ(ledger.take("http://a:1"), IdleLedger::Id(10));  // the most recent one of a
  ledger.remove(1);
  now += 1s;
  EXPECT_TRUE(ledger.add(1, "http://a:1", true, now).empty());
  now += 1s;
  EXPECT_TRUE(ledger.add(10, "http://a:1", true, now).empty());
  EXPECT_EQ(ledger.idleCounted(), 50);
  now += 1s;
  EXPECT_EQ(ledger.add(200, "http://f:1", true, now), Ids{2});
}

TEST_F(Ledger, IdleTimeLimitAndHttp2Entries) {
  // HTTP/2 entries count towards no limit but do run out of time.
  for (IdleLedger::Id id = 500; id < 520; ++id) EXPECT_TRUE(ledger.add(id, "https://a:1", false, now).empty());
  EXPECT_EQ(ledger.idleCounted(), 0);
  EXPECT_FALSE(ledger.take("https://a:1").has_value());
  fill("http://a:1", 1, 3);  // idle from +1 s, +2 s, +3 s
  EXPECT_EQ(ledger.nextExpiry(), now - 3s + 60s);
  EXPECT_EQ(ledger.expire(now - 3s + 59s), Ids{});
  Ids gone = ledger.expire(now - 3s + 60s);
  EXPECT_EQ(gone.size(), 20u);  // the HTTP/2 ones, idle since before
  gone = ledger.expire(now - 1s + 60s);
  EXPECT_EQ(gone, (Ids{1, 2}));
  EXPECT_TRUE(ledger.contains(3));
  EXPECT_EQ(ledger.nextExpiry(), now + 60s);
  ledger.remove(3);
  EXPECT_FALSE(ledger.nextExpiry().has_value());
  EXPECT_EQ(ledger.idleCounted(), 0);
}

}  // namespace
}  // namespace httpc
