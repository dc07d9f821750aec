/*
 * Builds one CPU queue for each ring pair of a group and spreads callers over the first used_ of
 * them.
 */
#include "platform/sim/driver/drive_group.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace sim::driver {

// The DMA memory must be allocated beforehand, as host() gives null until then. The clamp keeps
// used_ at 1 or more, so the modulo below never divides by zero.
GroupQueues::GroupQueues(int dg, const DmaMemory& dma, std::uint32_t used, DriverCounters& counters)
    : used_(std::clamp<std::uint32_t>(used, 1, kDgQueues)) {
  std::uint8_t* page = dma.host(dma.dg_page(dg), kPageSize);
  std::memset(page, 0, kPageSize);
  for (int q = 1; q <= kDgQueues; ++q) {
    std::uint8_t* sq = dma.host(dma.dg_sq(dg, q), CpuQueue::kDepth * sizeof(nvme::Command));
    std::uint8_t* cq = dma.host(dma.dg_cq(dg, q), CpuQueue::kDepth * sizeof(nvme::Completion));
    queues_.push_back(std::make_unique<CpuQueue>(static_cast<std::uint16_t>(q), sq, cq, page, counters));
  }
}

CpuQueue& GroupQueues::for_this_cpu() {
  const int cpu = ::sched_getcpu();
  // CPU 130 with 128 queues in use gets index 2, queue id 3; a failed lookup falls back to the
  // first queue.
  return *queues_[static_cast<std::uint32_t>(cpu < 0 ? 0 : cpu) % used_];
}

void GroupQueues::restart() {
  for (auto& q : queues_) q->restart();
}

}  // namespace sim::driver
