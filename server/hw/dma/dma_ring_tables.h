// The queue rings and per-drive and per-group pages that the GPU kernels, the
// NVMe controllers and the driver share, as one host pool or BAR1 pool holds them.
//
// Ring indices use the queue-pair record formulas: PD queue index = 65 x PD
// slot + queue - 1 (queues 1 to 65), DG queue index = 128 x DG slot + CPU
// queue - 1 (CPU queues 1 to 128). Pages 0 to 31 belong to the PD slots, pages
// 32 to 35 to the DG slots.
#pragma once

#include <array>
#include <cstdint>

#include "server/hw/dma/dma_buffer.h"
#include "server/gpu/abi/nvme_queue_pair.h"

inline constexpr std::uint64_t kDgSqRingBytes = 64 * 1024;
inline constexpr std::uint64_t kDgCqRingBytes = 16 * 1024;
inline constexpr std::uint64_t kPdSqRingBytes = 32 * 1024;
inline constexpr std::uint64_t kPdCqRingBytes = 8 * 1024;
inline constexpr std::uint64_t kDmaPageBytes = 4096;

inline constexpr int kDgSlots = 4;
inline constexpr int kPdSlots = 32;
inline constexpr int kDgRings = kDgSlots * kDgCpuQueues;  // 512
inline constexpr int kPdRings = kPdQueuePairRecords;      // 2080
inline constexpr int kDmaPages = kPdSlots + kDgSlots;     // 36

struct DmaRingTables {
  std::array<DmaBuffer, kDgRings> dg_sq_rings;
  std::array<DmaBuffer, kDgRings> dg_cq_rings;
  std::array<DmaBuffer, kPdRings> pd_sq_rings;
  std::array<DmaBuffer, kPdRings> pd_cq_rings;
  std::array<DmaBuffer, kDmaPages> pages;
};

inline constexpr int kNoRingIndex = -1;

// The ring's index in its table, kNoRingIndex for a slot or queue out of range.
constexpr int pd_ring_index(int pd_slot, int queue) {
  if (pd_slot < 0 || pd_slot >= kPdSlots || queue < 1 || queue > kPdQueuesPerSlot) return kNoRingIndex;
  return pd_queue_pair_index(pd_slot, queue);
}
constexpr int dg_ring_index(int dg_slot, int cpu_queue) {
  if (dg_slot < 0 || dg_slot >= kDgSlots || cpu_queue < 1 || cpu_queue > kDgCpuQueues)
    return kNoRingIndex;
  return kDgCpuQueues * dg_slot + cpu_queue - 1;
}

static_assert(pd_ring_index(0, 1) == 0);
static_assert(pd_ring_index(31, 65) == 2079);
static_assert(dg_ring_index(3, 128) == 511);
