// NvmeQueuePair: the 128-byte record through which the GPU module reaches one
// NVMe queue pair (a drive's I/O queue, or a drive group's CPU queue).
//
// The server keeps a host table of 2592 records, filled with 0xFF at start, and
// copies single records to the module's nvme_qps global before a launch. The
// host writes records only while the kernels are stopped.
#pragma once

#include <cstddef>
#include <cstdint>

struct NvmeQueuePair {
  std::uint64_t sq_paddr;          // physical address of the submission ring
  std::uint64_t sq_doorbell_gpu;   // tail doorbell: page + 2 * qid * stride, GPU address
  std::uint64_t sq_doorbell_host;  // the same doorbell, host address
  std::uint32_t zero0;
  std::uint32_t zero1;
  std::uint64_t cq_paddr;          // physical address of the completion ring
  std::uint64_t cq_doorbell_gpu;   // head doorbell: page + (2 * qid + 1) * stride
  std::uint64_t cq_doorbell_host;
  std::uint32_t zero2;
  std::uint32_t zero3;
  std::uint64_t sq_gpu;            // GPU address of the submission ring
  std::uint64_t sq_host;
  std::uint64_t cq_gpu;
  std::uint64_t cq_host;
  std::uint16_t qid;
  std::uint8_t untouched0;         // left as it was (0xFF after the initial fill)
  std::uint8_t in_use;             // 1: record in use
  std::uint8_t untouched1[28];
};
static_assert(sizeof(NvmeQueuePair) == 128);
static_assert(offsetof(NvmeQueuePair, cq_paddr) == 32);
static_assert(offsetof(NvmeQueuePair, sq_gpu) == 64);
static_assert(offsetof(NvmeQueuePair, cq_host) == 88);
static_assert(offsetof(NvmeQueuePair, qid) == 96);
static_assert(offsetof(NvmeQueuePair, in_use) == 99);

inline constexpr int kPdQueuesPerSlot = 65;   // queue 1 to 65 of PD slots 0 to 31
inline constexpr int kDgCpuQueues = 128;      // CPU queue 1 to 128 of DG slots 0 to 3
inline constexpr int kPdQueuePairRecords = 32 * kPdQueuesPerSlot;                 // 2080
inline constexpr int kNvmeQueuePairRecords = kPdQueuePairRecords + 4 * kDgCpuQueues;  // 2592

// Record of PD queue q (1 to 65) of PD slot s.
constexpr int pd_queue_pair_index(int pd_slot, int queue) {
  return kPdQueuesPerSlot * pd_slot + queue - 1;
}

// Record of CPU queue i (1 to 128) of DG slot g.
constexpr int dg_queue_pair_index(int dg_slot, int cpu_queue) {
  return kPdQueuePairRecords + kDgCpuQueues * dg_slot + cpu_queue - 1;
}

static_assert(pd_queue_pair_index(31, 65) == 2079);
static_assert(dg_queue_pair_index(0, 1) == 2080);
static_assert(dg_queue_pair_index(3, 128) == 2591);
