// The module as the controller of a drive group's CPU queues: commands are
// fetched up to the tail the driver wrote into the group's doorbell page, and
// completions posted with the phase tag once the driver's head leaves room.
#pragma once

#include <cstdint>

#include "server/gpu/module_state.h"
#include "server/gpu/warp_ops.h"

// Ownership of the CPU queues: queue index i = dg x queues + (qid - 1), dealt so
// that consecutive indices land in different secondary blocks, so one group's
// queues spread over the multiprocessors instead of sharing one block.
DRAVO_DEVICE inline std::uint32_t cpu_queue_owner(std::uint32_t index) {
  const std::uint32_t k = index % kSecondaryWarps;
  return (k % kSecondaryBlocks) * kSecondaryWarpsPerBlock + k / kSecondaryBlocks;
}

// The lowest queue index warp `warp` owns; it owns every kSecondaryWarps-th one from there.
DRAVO_DEVICE inline std::uint32_t cpu_queue_first(unsigned warp) {
  return (warp % kSecondaryWarpsPerBlock) * kSecondaryBlocks + warp / kSecondaryWarpsPerBlock;
}

// The next command of CPU queue `qid` of group `dg`, if the driver wrote one.
DRAVO_DEVICE inline bool cpu_fetch(int dg, int qid, NvmeCommand& out) {
  const int record = dg_queue_pair_index(dg, qid);
  QueueCursor& cursor = queue_cursors[record];
  const NvmeQueuePair& qp = nvme_qps[record];
  const std::uint32_t tail = dv_load_volatile(dv_ptr<std::uint32_t>(qp.sq_doorbell_gpu));
  if (tail >= cursor.depth || tail == cursor.sq_tail) return false;
  dv_fence_system();
  const auto* entry =
      dv_ptr<std::uint64_t>(qp.sq_gpu + std::uint64_t{cursor.sq_tail} * sizeof(NvmeCommand));
  auto* words = reinterpret_cast<std::uint64_t*>(&out);
  for (int w = 0; w < 8; ++w) words[w] = dv_load_volatile(&entry[w]);
  cursor.sq_tail = (cursor.sq_tail + 1) % cursor.depth;
  return true;
}

// Posts the completion of command `cid`; false while the completion ring is full.
DRAVO_DEVICE inline bool cpu_complete(int dg, int qid, std::uint16_t cid, std::uint16_t status) {
  const int record = dg_queue_pair_index(dg, qid);
  QueueCursor& cursor = queue_cursors[record];
  const NvmeQueuePair& qp = nvme_qps[record];
  const std::uint32_t head = dv_load_volatile(dv_ptr<std::uint32_t>(qp.cq_doorbell_gpu));
  if ((cursor.cq_head + 1) % cursor.depth == head) return false;
  auto* entry = dv_ptr<std::uint32_t>(qp.cq_gpu + std::uint64_t{cursor.cq_head} * sizeof(NvmeCompletion));
  store_volatile(&entry[0], 0u);
  store_volatile(&entry[1], 0u);
  store_volatile(&entry[2], cursor.sq_tail | std::uint32_t(qid) << 16);
  auto* cid_and_status = reinterpret_cast<std::uint16_t*>(&entry[3]);
  store_volatile(&cid_and_status[0], cid);
  dv_fence_system();
  // The status word with the phase tag last and alone: the host polls that
  // word, and a load of it sees the entry's other stores only if it is the
  // word they were released with.
  store_volatile(&cid_and_status[1], static_cast<std::uint16_t>(status << 1 | cursor.cq_phase));
  dv_fence_system();
  if (++cursor.cq_head == cursor.depth) {
    cursor.cq_head = 0;
    cursor.cq_phase ^= 1u;
  }
  return true;
}
