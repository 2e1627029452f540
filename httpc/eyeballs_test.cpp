// The racing of addresses without sockets: the order they are tried in,
// and when each attempt starts as attempts fail, hang or connect.
#include "httpc/eyeballs.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace httpc {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

Addresses addrs(const Texts& list) {
  Addresses out;
  for (const auto& t : list) out.push_back(*parseIpLiteral(t));
  return out;
}

Texts texts(const Addresses& as) {
  Texts out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

struct OrderRow {
  const char* name;
  Texts given;
  const char* lastGood;  // nullptr: none yet
  Texts want;
};

void PrintTo(const OrderRow& r, std::ostream* os) { *os << r.name; }

class Order : public testing::TestWithParam<OrderRow> {};

TEST_P(Order, Attempts) {
  std::optional<asio::ip::address> last;
  if (GetParam().lastGood) last = parseIpLiteral(GetParam().lastGood);
  EXPECT_EQ(texts(attemptOrder(addrs(GetParam().given), last)), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Order,
    testing::Values(
        OrderRow{"ipv6_first_interleaved", {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}, nullptr,
                 {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        OrderRow{"one_family_in_its_order", {"192.0.2.2", "192.0.2.1"}, nullptr, {"192.0.2.2", "192.0.2.1"}},
        OrderRow{"more_of_one_family_at_the_end", {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}, nullptr,
                 {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        OrderRow{"ipv4_worked_last_goes_first", {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}, "192.0.2.2",
                 {"192.0.2.2", "2001:db8::1", "192.0.2.1", "2001:db8::2"}},
        OrderRow{"ipv6_worked_last", {"2001:db8::1", "2001:db8::2", "192.0.2.1"}, "2001:db8::2",
                 {"2001:db8::2", "192.0.2.1", "2001:db8::1"}},
        OrderRow{"second_ipv4_worked_last", {"192.0.2.1", "192.0.2.2"}, "192.0.2.2", {"192.0.2.2", "192.0.2.1"}},
        OrderRow{"last_good_gone_its_family_first", {"2001:db8::1", "192.0.2.1"}, "192.0.2.9",
                 {"192.0.2.1", "2001:db8::1"}},
        OrderRow{"duplicates_once", {"192.0.2.1", "192.0.2.1", "::1", "::1"}, nullptr, {"::1", "192.0.2.1"}},
        OrderRow{"none", {}, "192.0.2.1", {}}),
    [](const auto& i) { return std::string(i.param.name); });

// A race driven as the engine drives it: each step is a time and what
// happened at it; the attempts started are recorded.
class RaceTest : public testing::Test {
 protected:
  Race::Clock::time_point t0 = Race::Clock::time_point{} + 100s;
  Race race;
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> started;

  void step(std::chrono::milliseconds at) {
    while (auto i = race.next(t0 + at)) started.emplace_back(*i, at);
  }
  std::chrono::milliseconds wake() const {
    auto w = race.wakeAt();
    return w ? std::chrono::duration_cast<std::chrono::milliseconds>(*w - t0) : -1ms;
  }
};

TEST_F(RaceTest, ANewAttemptEvery250MsWhileEarlierOnesHang) {
  race = Race(3);
  step(0ms);
  EXPECT_EQ(wake(), 250ms);
  step(100ms);  // too early: nothing new
  step(250ms);
  step(500ms);
  using P = std::pair<std::size_t, std::chrono::milliseconds>;
  EXPECT_EQ(started, (std::vector<P>{{0, 0ms}, {1, 250ms}, {2, 500ms}}));
  EXPECT_EQ(wake(), -1ms);  // all started: the connection deadline ends it
  EXPECT_FALSE(race.lost());
}

TEST_F(RaceTest, AFailureStartsTheNextAtOnce) {
  race = Race(3);
  step(0ms);
  race.failed();  // refused at 5 ms
  step(5ms);
  step(100ms);  // the second still pending
  EXPECT_EQ(wake(), 255ms);
  race.failed();
  step(120ms);
  using P = std::pair<std::size_t, std::chrono::milliseconds>;
  EXPECT_EQ(started, (std::vector<P>{{0, 0ms}, {1, 5ms}, {2, 120ms}}));
  EXPECT_FALSE(race.lost());
  race.failed();
  EXPECT_TRUE(race.lost());
}

TEST_F(RaceTest, AFailureWhileAnotherHangsStartsTheNextAtOnce) {
  race = Race(3);
  step(0ms);    // a black hole
  step(250ms);  // the second
  race.failed();  // the second refused at 260 ms; the first still hangs
  step(260ms);
  using P = std::pair<std::size_t, std::chrono::milliseconds>;
  EXPECT_EQ(started, (std::vector<P>{{0, 0ms}, {1, 250ms}, {2, 260ms}}));
}

TEST_F(RaceTest, NoAddressesIsLostAtOnce) {
  race = Race(0);
  step(0ms);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(race.lost());
}

}  // namespace
}  // namespace httpc
