/*
 * Checks when a position counts as stale, given its time, the current time and a limit in
 * milliseconds. No position at all is stale under every limit tried.
 */
#include "app/watchdog.h"

#include <gtest/gtest.h>

namespace vorna::app {
namespace {

TEST(Watchdog, StaleOnlyWhenStrictlyOlderThanTheLimit) {
  const auto now = state::Clock::now();
  const auto limit = std::chrono::milliseconds(5000);
  EXPECT_TRUE(position_is_stale(std::nullopt, now, 5000));
  EXPECT_FALSE(position_is_stale(now, now, 5000));
  EXPECT_FALSE(position_is_stale(now - limit, now, 5000)) << "exactly at the edge still counts as fresh";
  EXPECT_TRUE(position_is_stale(now - limit - std::chrono::microseconds(1), now, 5000));
}

TEST(Watchdog, HugeLimitsNeverOverflow) {
  const auto now = state::Clock::now();
  const auto an_hour_ago = now - std::chrono::hours(1);
  // 9.3e12 ms is 9.3e18 ns, just past the signed 64-bit maximum of about 9.22e18; the other two do
  // not even fit as signed milliseconds.
  for (const std::uint64_t limit : {std::uint64_t{9'300'000'000'000}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_FALSE(position_is_stale(an_hour_ago, now, limit)) << limit;
    EXPECT_TRUE(position_is_stale(std::nullopt, now, limit)) << limit;
  }
  // An hour is 3,600,000 ms, one more than this limit.
  EXPECT_TRUE(position_is_stale(an_hour_ago, now, 3'599'999));
}

}  // namespace
}  // namespace vorna::app
