// The run loop's watch rules: warp heartbeats in the control page and the
// thermal throttle of the GPU clock.
//
// A heartbeat slot holds the second at which the host last stamped it; a
// running warp clears it to show it is alive, and the host stamps every slot it
// finds cleared. A slot that stays set has not been answered for now - stamp
// seconds. Called by the GPU thread only.
#pragma once

#include <cstdint>

#include "server/gpu/abi/ipc_page.h"

// Whether a silent warp of this age (seconds) is reported: at 3, every 10 up
// to 60, every 600 below 3600, every 3600 from there on.
bool heartbeat_age_reportable(std::int64_t age);

// Logs the warp's silence when its age is reportable. kernel: 1 primary, 2 secondary.
void report_silent_warp(int kernel, unsigned block, unsigned warp, std::int32_t slot,
                        std::int64_t now);

// Stamps cleared slots with now and reports silent warps, for the primary
// blocks of this launch and every secondary warp.
void gpu_check_heartbeats(IPCPage& page, std::int64_t now, unsigned primary_blocks);

// The thermal clock target after an SM clock reading: clock - 15 when the
// clock is known (nonzero), more than 15 MHz below the target and above
// 464 MHz; else the target unchanged. The target never rises.
unsigned thermal_target_after(unsigned clock_mhz, unsigned target_mhz);
