#include "dnsfront/budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace dnsfront {
namespace {

constexpr std::size_t cost(std::size_t size) { return QueryBudget::cost(size); }

// 100 KiB in all, of which 30 KiB only small queries may take.
constexpr std::size_t kTotal = 100 * 1024;
constexpr std::size_t kShare = 30 * 1024;

struct TakeRow {
  const char* name;
  std::vector<std::size_t> held;  // sizes of the queries already in flight
  std::size_t size;
  bool want;
};

void PrintTo(const TakeRow& r, std::ostream* os) { *os << r.name; }

class Take : public testing::TestWithParam<TakeRow> {};
TEST_P(Take, FitsItsShare) {
  QueryBudget b(kTotal, kShare);
  std::vector<QueryBudget::Held> held;
  for (std::size_t s : GetParam().held) {
    held.push_back(b.tryTake(s));
    ASSERT_TRUE(held.back()) << "setup: " << s;
  }
  const std::size_t before = b.used();
  QueryBudget::Held h = b.tryTake(GetParam().size);
  EXPECT_EQ(bool(h), GetParam().want);
  EXPECT_EQ(b.used(), before + (GetParam().want ? cost(GetParam().size) : 0));
  h = {};
  held.clear();
  EXPECT_EQ(b.used(), 0u) << "every share given back";
}
INSTANTIATE_TEST_SUITE_P(
    Rows, Take,
    testing::Values(TakeRow{"large_within_its_part", {}, 60000, true},
                    TakeRow{"large_past_its_part", {}, 64000, false},
                    TakeRow{"empty_frame_costs_the_overhead", {}, 0, true},
                    TakeRow{"small_into_the_share", {60000}, 512, true},
                    TakeRow{"large_never_into_the_share", {60000}, 513, false},
                    TakeRow{"small_up_to_the_total", {60000, 512, 512}, 512, true},
                    TakeRow{"small_past_the_total", {60000, 512, 512, 512}, 512, false},
                    TakeRow{"small_beside_small_ones", {100, 100, 100}, 100, true}),
    [](const auto& i) { return std::string(i.param.name); });

// Coroutines that wait in the budget's lines, each named; what each got, in
// the order they got it.
class Lines : public testing::Test {
 protected:
  void wait(const std::string& name, std::size_t size) {
    asio::co_spawn(io, [this, name, size]() -> asio::awaitable<void> {
      QueryBudget::Waiter w(io.get_executor(), size);
      waiters[name] = &w;
      QueryBudget::Held h = co_await budget.take(w);
      waiters.erase(name);
      order.push_back(h ? name : name + " cancelled");
      got[name] = std::move(h);
    }, asio::detached);
    io.poll();
  }
  std::string run() {
    io.poll();
    std::string s;
    for (const auto& n : order) s += (s.empty() ? "" : ", ") + n;
    order.clear();
    return s;
  }

  // Room for two queries of 20,000 bytes in the large part, one small one
  // in the share above it.
  QueryBudget budget{2 * cost(20000) + cost(100), cost(100)};
  asio::io_context io;  // after the budget: frames it destroys give back to it
  std::map<std::string, QueryBudget::Waiter*> waiters;
  std::map<std::string, QueryBudget::Held> got;
  std::vector<std::string> order;
};

TEST_F(Lines, SmallFirstThenEachLineInOrderWithoutOvertaking) {
  QueryBudget::Held a = budget.tryTake(20000), b = budget.tryTake(20000), s = budget.tryTake(100);
  ASSERT_TRUE(a && b && s);
  wait("large1", 20000);
  wait("large2", 600);
  wait("small1", 100);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(budget.waiting(600), 2u);
  EXPECT_EQ(budget.waiting(512), 1u);
  EXPECT_FALSE(budget.tryTake(100)) << "a newcomer does not pass a small query that waits";

  s = {};  // room in the share: only the small line may use it
  EXPECT_EQ(run(), "small1");
  a = {};  // room in the large part, but the small query still holds a share of it
  EXPECT_EQ(run(), "") << "large2 would fit; it waits behind large1";
  got["small1"] = {};
  EXPECT_EQ(run(), "large1");
  EXPECT_EQ(budget.waiting(600), 1u);
  EXPECT_EQ(budget.waiting(100), 0u);
  b = {};
  EXPECT_EQ(run(), "large2");
  EXPECT_EQ(budget.waiting(600), 0u);
  got.clear();
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(Lines, CancelledWaiterLeavesTheLineAtOnce) {
  QueryBudget::Held a = budget.tryTake(20000), b = budget.tryTake(20000);
  wait("first", 20000);
  wait("middle", 20000);
  wait("last", 20000);
  budget.cancel(*waiters.at("middle"));
  EXPECT_EQ(run(), "middle cancelled");
  EXPECT_EQ(budget.waiting(20000), 2u);
  a = {};
  b = {};
  EXPECT_EQ(run(), "first, last");
  got.clear();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(Budget, WaitersWhoseTasksAreDestroyedGiveBackWhatTheyHeld) {
  QueryBudget budget(2 * cost(20000), 0);
  QueryBudget::Held a = budget.tryTake(20000), b = budget.tryTake(20000);
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        QueryBudget::Waiter w(io.get_executor(), 20000);
        QueryBudget::Held h = co_await budget.take(w);
        ADD_FAILURE() << "resumed";
      }, asio::detached);
    }
    io.poll();
    a = {};  // granted to the first, whose task never runs again
    EXPECT_EQ(budget.used(), 2 * cost(20000));
  }  // the loop ends with the three tasks suspended
  EXPECT_EQ(budget.used(), cost(20000));
  b = {};
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.waiting(20000), 0u);
  EXPECT_TRUE(budget.tryTake(20000)) << "no waiter left in the line";
}

}  // namespace
}  // namespace dnsfront
