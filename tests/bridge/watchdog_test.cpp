/*
 * Checks when a position counts as stale, judged by its last time, the current time and a limit.
 */
#include "bridge/watchdog.h"

#include <gtest/gtest.h>

namespace vorna::bridge {
namespace {

TEST(Watchdog, StaleOnlyWhenStrictlyOlderThanTheLimit) {
  using std::chrono::milliseconds;
  // One clock reading serves all cases, keeping the ages exact.
  const auto now = Clock::now();
  const milliseconds limit(5000);
  EXPECT_TRUE(position_is_stale(std::nullopt, now, limit));
  EXPECT_FALSE(position_is_stale(now, now, limit));
  EXPECT_FALSE(position_is_stale(now - limit, now, limit)) << "exactly at the edge still counts as fresh";
  EXPECT_TRUE(position_is_stale(now - limit - std::chrono::microseconds(1), now, limit));
}

}  // namespace
}  // namespace vorna::bridge
