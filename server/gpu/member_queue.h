// The module as the host of its members' NVMe I/O queues: submission under the
// queue's lock (any secondary warp), completion reaping (one primary warp per
// queue), and the command-id table that ties a completion back to its op.
#pragma once

#include <cstdint>

#include "server/gpu/control_page.h"
#include "server/gpu/device_alloc.h"
#include "server/gpu/flush_dma.h"
#include "server/gpu/module_state.h"

inline constexpr std::uint32_t kMemberNsid = 1;

DRAVO_DEVICE inline std::uint32_t op_reference(std::uint32_t job, std::uint32_t op) {
  return job << 5 | op;
}

DRAVO_DEVICE inline bool queue_try_lock(QueueCursor& cursor) {
  return dv_atomic_cas(&cursor.lock, 0u, 1u) == 0u;
}

DRAVO_DEVICE inline void queue_unlock(QueueCursor& cursor) {
  dv_fence_device();
  dv_atomic_exch(&cursor.lock, 0u);
}

// Writes `command` into the member queue with a free command id. The caller
// rings the doorbell (member_ring) once for all it wrote in a pass. False when
// the queue is busy or full: the caller tries again later.
DRAVO_DEVICE inline bool member_submit(std::uint32_t record, NvmeCommand command,
                                       std::uint32_t op_ref, std::uint16_t& cid_out) {
  QueueCursor& cursor = queue_cursors[record];
  if (!queue_try_lock(cursor)) return false;
  const std::uint32_t depth = cursor.depth;
  const std::uint32_t next_tail = (cursor.sq_tail + 1) % depth;
  if (dv_load_volatile(&cursor.outstanding) + 1 >= depth ||
      next_tail == dv_load_volatile(&cursor.sq_head)) {
    queue_unlock(cursor);
    return false;
  }
  std::uint32_t* cids = cid_tables[record];
  std::uint32_t cid = cursor.next_cid % depth;
  while (dv_load_volatile(&cids[cid]) != 0) cid = (cid + 1) % depth;  // one is free: outstanding < depth
  cursor.next_cid = cid + 1;
  cids[cid] = op_ref + 1;
  command.cid = static_cast<std::uint16_t>(cid);
  cid_out = command.cid;
  command.nsid = kMemberNsid;

  const NvmeQueuePair& qp = nvme_qps[record];
  auto* entry = dv_ptr<std::uint64_t>(qp.sq_gpu + std::uint64_t{cursor.sq_tail} * sizeof(NvmeCommand));
  const auto* words = reinterpret_cast<const std::uint64_t*>(&command);
  for (int w = 0; w < 8; ++w) store_volatile(&entry[w], words[w]);
  cursor.sq_tail = next_tail;
  dv_atomic_add(&cursor.outstanding, 1u);
  queue_unlock(cursor);
  return true;
}

// Tells the controller about every entry written so far. The lock keeps the
// tail and the doorbell write in step with other submitters.
DRAVO_DEVICE inline void member_ring(std::uint32_t record) {
  QueueCursor& cursor = queue_cursors[record];
  while (!queue_try_lock(cursor)) {
  }
  flush_dma_writes();
  dv_mmio_write32(nvme_qps[record].sq_doorbell_gpu, cursor.sq_tail);
  queue_unlock(cursor);
}

// Calls f(job, op) for the op `ref` names and, when its command was merged, for
// the ops of the following jobs that ride on it, last the one `ref` names; the
// merge and its PRP list page are released first.
template <class F>
DRAVO_DEVICE inline void for_each_merged_op(std::uint32_t ref, F&& f) {
  ParityJob& job = pjob_pool.jobs[ref >> 5];
  MemberOp& head = job.ops[ref & 31];
  const std::uint32_t followers = head.followers;
  if (head.list_page != 0) bitmap_free(page_bits, head.list_page - 1);
  head.list_page = 0;
  head.followers = 0;
  std::uint32_t next = job.next;
  for (std::uint32_t i = 0; i < followers && next != 0xFFFFFFFFu; ++i) {
    ParityJob& follower_job = pjob_pool.jobs[next];
    next = follower_job.next;
    MemberOp& follower = follower_job.ops[ref & 31];
    follower.follower = 0;
    f(follower_job, follower);
  }
  f(job, head);
}

// Takes back the op behind a command id: its status goes to the op, and the job
// counts one op less. A late completion of an abandoned op only releases its page.
// False for an id that was not outstanding.
DRAVO_DEVICE inline bool member_complete(std::uint32_t record, std::uint32_t cid,
                                         std::uint16_t status, int instance) {
  QueueCursor& cursor = queue_cursors[record];
  const std::uint32_t entry = cid < cursor.depth ? dv_atomic_exch(&cid_tables[record][cid], 0u) : 0u;
  if (entry == 0) {  // no command of ours: the controller misbehaves
    count_dma_error(instance);
    return false;
  }
  if (entry & kCidAbandoned) {
    if ((entry & 0xFFFFu) != 0) bitmap_free(page_bits, (entry & 0xFFFFu) - 1);
    return true;
  }
  const std::uint32_t ref = entry - 1;
  for_each_merged_op(ref, [&](ParityJob& job, MemberOp& op) {
    op.status = status;
    dv_fence_device();
    op.state = kOpDone;
    dv_atomic_add(&job.pending, 0xFFFFFFFFu);
  });
  return true;
}

// Reaps the completions the controller posted on one member queue; returns how many.
DRAVO_DEVICE inline std::uint32_t member_reap(std::uint32_t record) {
  QueueCursor& cursor = queue_cursors[record];
  const NvmeQueuePair& qp = nvme_qps[record];
  if (cursor.depth == 0) return 0;
  auto* ring = dv_ptr<NvmeCompletion>(qp.cq_gpu);
  const int instance = static_cast<int>(record / kPdQueuesPerSlot);
  std::uint32_t reaped = 0;
  while (reaped < cursor.depth) {
    NvmeCompletion* entry = &ring[cursor.cq_head];
    const std::uint16_t status_word = dv_load_volatile(&entry->status);
    if ((status_word & 1u) != cursor.cq_phase) break;
    dv_fence_system();
    const std::uint16_t cid = dv_load_volatile(&entry->cid);
    const std::uint16_t sq_head = dv_load_volatile(&entry->sq_head);
    if (member_complete(record, cid, static_cast<std::uint16_t>(status_word >> 1), instance)) {
      dv_atomic_add(&cursor.outstanding, 0xFFFFFFFFu);
    }
    if (sq_head < cursor.depth) store_volatile(&cursor.sq_head, std::uint32_t{sq_head});
    if (++cursor.cq_head == cursor.depth) {
      cursor.cq_head = 0;
      cursor.cq_phase ^= 1u;
    }
    ++reaped;
  }
  if (reaped != 0) dv_mmio_write32(qp.cq_doorbell_gpu, cursor.cq_head);
  return reaped;
}
