/*
 * Decides when a silent warp is logged and how far the GPU clock target drops, keeping no state of
 * its own. The heartbeat pass restamps answered slots and hands the others to the age rule, while
 * the thermal rule is plain arithmetic on two clock values.
 */
#include "server/hw/gpu/gpu_watchdog.h"

#include <spdlog/spdlog.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/abi/launch_shape.h"

namespace {

constexpr unsigned kThrottleStepMhz = 15;
constexpr unsigned kLowestThrottleMhz = 464;

// A nonzero stamp is left alone, so the age keeps growing from pass to pass until the warp clears
// the slot.
void check_slot(std::int32_t& slot, int kernel, unsigned block, unsigned warp, std::int64_t now) {
  const std::int32_t stamp = ipc_load(slot);
  if (stamp == 0) {
    ipc_store(slot, static_cast<std::int32_t>(now));
    return;
  }
  report_silent_warp(kernel, block, warp, stamp, now);
}

}  // namespace

bool heartbeat_age_reportable(std::int64_t age) {
  if (age <= 2) return false;
  if (age == 3) return true;
  // Ages between the steps stay quiet: 20 is reported, 25 is not, and after 60 the next report
  // comes at 600.
  if (age <= 60) return age % 10 == 0;
  if (age < 3600) return age % 600 == 0;
  return age % 3600 == 0;
}

void report_silent_warp(int kernel, unsigned block, unsigned warp, std::int32_t slot,
                        std::int64_t now) {
  const std::int64_t age = now - slot;
  if (!heartbeat_age_reportable(age)) return;
  spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp,
                age);
}

void gpu_check_heartbeats(IPCPage& page, std::int64_t now, unsigned primary_blocks) {
  for (unsigned block = 0; block < primary_blocks; ++block)
    for (unsigned warp = 0; warp < kPrimaryWarpsPerBlock; ++warp)
      check_slot(page.primary_heartbeats[block * kPrimaryWarpsPerBlock + warp], 1, block, warp, now);
  for (unsigned block = 0; block < kSecondaryBlocks; ++block)
    for (unsigned warp = 0; warp < kSecondaryWarpsPerBlock; ++warp)
      check_slot(page.secondary_heartbeats[block * kSecondaryWarpsPerBlock + warp], 2, block, warp, now);
}

unsigned thermal_target_after(unsigned clock_mhz, unsigned target_mhz) {
  // Ruling out clocks at or above the target first keeps the unsigned subtraction below from
  // wrapping. For a target of 2000, a clock of 1900 gives 1885, while 1990 is only 10 below and
  // changes nothing.
  if (clock_mhz == 0 || clock_mhz >= target_mhz) return target_mhz;
  if (target_mhz - clock_mhz <= kThrottleStepMhz || clock_mhz <= kLowestThrottleMhz)
    return target_mhz;
  return clock_mhz - kThrottleStepMhz;
}
