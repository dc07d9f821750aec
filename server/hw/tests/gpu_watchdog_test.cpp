/*
 * Checks the watchdog's decisions with fixed inputs, without a GPU or a running thread. The
 * heartbeat tests cover which ages are reported and how one pass over the control page treats
 * answered, silent and unlaunched warps. The thermal test covers when a clock reading lowers the
 * target.
 */
#include "server/hw/gpu/gpu_watchdog.h"

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/hw/tests/log_capture.h"

namespace {

TEST(HeartbeatAge, ReportedOnTheLadderOfAges) {
  std::vector<std::int64_t> reported;
  for (std::int64_t age = 0; age <= 7200; ++age)
    if (heartbeat_age_reportable(age)) reported.push_back(age);
  // The steps widen with age: 3, then each 10 up to 60, each 600 up to 3600, and each 3600 after
  // that, so 70 and 4200 stay silent.
  const std::vector<std::int64_t> expected = {3,   10,   20,   30,   40,   50,   60,
                                              600, 1200, 1800, 2400, 3000, 3600, 7200};
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(heartbeat_age_reportable(36000));
  EXPECT_FALSE(heartbeat_age_reportable(-10));  // a stamp from the future
}

TEST(HeartbeatCheck, StampsClearedSlotsAndReportsSilentOnes) {
  hw_test::LogCapture log;
  auto page = std::make_unique<IPCPage>();
  const std::int64_t now = 1'700'000'000;
  // An age of 1 second is not on the ladder, so these slots add no report.
  for (auto& slot : page->primary_heartbeats) slot = static_cast<std::int32_t>(now - 1);
  for (auto& slot : page->secondary_heartbeats) slot = static_cast<std::int32_t>(now - 1);
  page->primary_heartbeats[0] = 0;  // block 0 warp 0 alive
  page->primary_heartbeats[12 * 1 + 5] = static_cast<std::int32_t>(now - 3);  // block 1 warp 5
  page->primary_heartbeats[12 * 2 + 0] = static_cast<std::int32_t>(now - 3);  // not launched
  page->secondary_heartbeats[32 * 2 + 31] = 0;
  page->secondary_heartbeats[32 * 1 + 7] = static_cast<std::int32_t>(now - 600);

  // With 2 primary blocks launched, slot 24 in the third block is skipped despite its age of 3.
  gpu_check_heartbeats(*page, now, 2);

  EXPECT_EQ(page->primary_heartbeats[0], now);
  EXPECT_EQ(page->secondary_heartbeats[32 * 2 + 31], now);
  EXPECT_EQ(page->primary_heartbeats[12 * 1 + 5], now - 3);  // a silent slot keeps its stamp
  const auto reports = log.starting_with("error GPU Kernel");
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "error GPU Kernel 1 Block 1 Warp 5 no response over 3 seconds",
                         "error GPU Kernel 2 Block 1 Warp 7 no response over 600 seconds",
                     }));
}

TEST(ThermalThrottle, LowersTheTargetOnlyForARealDrop) {
  struct Case {
    unsigned clock;
    unsigned expected_target;
  };
  const Case cases[] = {
      {1740, 1740}, {1730, 1740},               // 10 MHz below: noise
      {1725, 1740},                             // exactly 15 below: still noise
      {1720, 1705}, {465, 450},   {464, 1740},  // the floor
      {0, 1740},                                // no reading
      {1800, 1740},                             // never raised
  };
  // The new target is the reading less 15: 465 gives 450, while 464 would give 449, below the
  // floor, and leaves 1740.
  for (const Case& c : cases)
    EXPECT_EQ(thermal_target_after(c.clock, 1740), c.expected_target) << c.clock;
}

}  // namespace
