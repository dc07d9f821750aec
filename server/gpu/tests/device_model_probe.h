// The device-model probe module (device_model_probe.cu) and the record it reports into.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

inline constexpr unsigned kProbeTableWords = 64;
inline constexpr std::uint32_t kProbeDoorbellValue = 0xD00B;

// Host memory the probe kernels write; the host clears it and sets first_block to all ones.
struct ProbeRecord {
  std::uint32_t thread_sum;   // sum of the global thread indices
  std::uint32_t warp_sum;     // the sum of (warp index + 1) over the warps that ran
  std::uint32_t lanes;        // a bit for every lane number seen
  std::uint32_t grid;         // the grid size as a kernel saw it
  std::uint64_t first_block;  // the block that swapped it away from all ones
  std::uint32_t stop;         // probe_poll returns once the host makes it nonzero
  std::uint32_t polls;        // probe_poll's fruitless polls
  std::int32_t fault;         // the injected fault probe_poll saw when it stopped
};

extern DRAVO_DEVICE std::uint32_t probe_table[kProbeTableWords];

// Every thread adds its index and fills probe_table through the dynamic shared memory (one word
// a thread); lane 0 of every warp adds its warp number + 1; thread 0 of every block rings
// `doorbell`.
DRAVO_GLOBAL void probe_indices(ProbeRecord* record, std::uint64_t doorbell);
// Polls record->stop with back-off until the host sets it.
DRAVO_GLOBAL void probe_poll(ProbeRecord* record);
