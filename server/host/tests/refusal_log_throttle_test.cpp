/*
 * Drives the throttle with made-up time points, so intervals pass without sleeping and admit() has
 * to judge by the time it is given.
 */
#include "server/host/refusal_log_throttle.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RefusalLogThrottle, OneLinePerAccountAndIntervalWithTheCountLeftOut) {
  RefusalLogThrottle throttle(10s);
  const RefusalLogThrottle::Clock::time_point start{1h};
  std::uint64_t suppressed = 99;
  ASSERT_TRUE(throttle.admit("nobody", start, suppressed));
  EXPECT_EQ(suppressed, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.admit("nobody", start + 1s, suppressed));
  ASSERT_TRUE(throttle.admit("other", start + 2s, suppressed)) << "each account has its own line";
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(throttle.admit("nobody", start + 9s, suppressed));
  ASSERT_TRUE(throttle.admit("nobody", start + 10s, suppressed));
  // Five held back at 1 s and one at 9 s; a full 10 s after the first line already admits again.
  EXPECT_EQ(suppressed, 6u);
  ASSERT_TRUE(throttle.admit("nobody", start + 25s, suppressed));
  EXPECT_EQ(suppressed, 0u) << "counted afresh from its last line";
}

}  // namespace
