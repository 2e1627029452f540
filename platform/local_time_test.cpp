#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include "platform/test_support.hpp"

namespace platform {
namespace {

// UTC would show here as the next day.
TEST(LocalTime, FollowsTheZone) {
  testing::useZoneWest3();
  std::tm t{};
  ASSERT_TRUE(localTime(86400 + 3600, t));  // 1970-01-02 01:00:00 UTC
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_hour, 22);
  EXPECT_EQ(t.tm_min, 0);
  EXPECT_EQ(t.tm_sec, 0);
}

}  // namespace
}  // namespace platform
