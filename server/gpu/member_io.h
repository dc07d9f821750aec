// Submission of a job's member ops to the members' queues, their time-outs,
// and what a finished phase's failures mean for the members.
#pragma once

#include <cstdint>

#include "server/gpu/job_ops.h"

// ---- Submission and completion of a job's ops.
DRAVO_DEVICE inline NvmeCommand op_command(const MemberOp& op) {
  NvmeCommand c{};
  const std::uint8_t action = op.phase == 0 ? std::uint8_t{kOpRead} : op.action;
  c.opcode = action == kOpRead ? kNvmeRead : action == kOpWrite ? kNvmeWrite
             : action == kOpFlush ? kNvmeFlush : kNvmeDsm;
  if (action == kOpFlush) return c;
  c.prp1 = op_transfer_phys(op);
  if (action == kOpDsm) {
    c.cdw10 = 0;
    c.cdw11 = kNvmeDsmDeallocate;
    return c;
  }
  c.cdw10 = static_cast<std::uint32_t>(op.member_lba);
  c.cdw11 = static_cast<std::uint32_t>(op.member_lba >> 32);
  c.cdw12 = op.nlb;
  return c;
}

DRAVO_DEVICE inline void op_fail_unavailable(ParityJob& job, MemberOp& op) {
  (void)job;
  op.timed_out = kOpUnavailable;
  op.status = kStatusNamespaceNotReady;
  op.state = kOpDone;
}

// The member queue a secondary warp submits to: by its first CPU queue, so the
// warps of one group's queues, in different blocks, use different member queues.
DRAVO_DEVICE inline std::uint32_t submit_record(int instance, unsigned warp) {
  return static_cast<std::uint32_t>(
      pd_queue_pair_index(instance, 1 + cpu_queue_first(warp) % member_queue_count));
}

// Rings the doorbells of the queues the warp wrote to in this pass.
DRAVO_DEVICE inline void ring_written_queues(WarpRun& run, unsigned warp) {
  for (std::uint32_t pending = run.to_ring; pending != 0; pending &= pending - 1) {
    const int instance = static_cast<int>(lowest_zero_bit(~pending));
    member_ring(submit_record(instance, warp));
  }
  run.to_ring = 0;
}

// Whether the op may carry or ride on a merged command. Reads into pool pages
// stay alone, so that a timed-out transfer can only land in one quarantined page.
DRAVO_DEVICE inline bool op_mergeable(const MemberOp& op) {
  const std::uint8_t action = op.phase == 0 ? std::uint8_t{kOpRead} : op.action;
  return (action == kOpRead || action == kOpWrite) && !(op.phase == 0 && op.page != 0);
}

// Ops of the next jobs (rows) of the command that continue op i's blocks on the
// same member, queued for the same transfer: they go in one member command.
DRAVO_DEVICE inline std::uint32_t find_followers(const ParityJob& job, int i) {
  const MemberOp& head = job.ops[i];
  if (!op_mergeable(head)) return 0;
  std::uint32_t count = 0;
  for (std::uint32_t j = job.next; j != kNone && count + 1 < kMaxMergedOps; j = pjob_pool.jobs[j].next) {
    const ParityJob& next = pjob_pool.jobs[j];
    const MemberOp& op = next.ops[i];
    if (next.state != job.state || op.state != kOpQueued || op.phase != head.phase ||
        op.action != head.action || op.instance != head.instance || op.nlb != head.nlb ||
        op.member_lba != head.member_lba + (count + 1) * (std::uint64_t{head.nlb} + 1) || !op_mergeable(op)) {
      break;
    }
    ++count;
  }
  return count;
}

// The member command of op i and its followers: PRP2 the second block, or a
// PRP list in a pool page; false when no page is free for the list.
DRAVO_DEVICE inline bool merged_command(ParityJob& job, int i, std::uint32_t followers, WarpRun& run,
                                        NvmeCommand& c) {
  MemberOp& head = job.ops[i];
  c = op_command(head);
  if (followers == 0) return true;
  c.cdw12 = (followers + 1) * (head.nlb + 1) - 1;
  std::uint64_t* list = nullptr;
  if (followers > 1) {
    const int page = gpu_page_alloc(run.hint);
    if (page < 0) return false;
    head.list_page = static_cast<std::uint32_t>(page) + 1;
    list = dv_ptr<std::uint64_t>(gpu_page_gpu(static_cast<std::uint32_t>(page)));
    c.prp2 = gpu_page_phys(static_cast<std::uint32_t>(page));
  }
  std::uint32_t j = job.next;
  for (std::uint32_t f = 0; f < followers; ++f, j = pjob_pool.jobs[j].next) {
    const std::uint64_t phys = op_transfer_phys(pjob_pool.jobs[j].ops[i]);
    if (list) list[f] = phys;
    else c.prp2 = phys;
  }
  return true;
}

// Marks op i of the job and its followers as submitted (or back to queued).
DRAVO_DEVICE inline void mark_merged(ParityJob& job, int i, std::uint32_t followers, bool submitted,
                                     std::uint8_t queue, std::uint64_t now) {
  std::uint32_t j = kNone;
  for (std::uint32_t f = 0; f <= followers; ++f) {
    ParityJob& owner = f == 0 ? job : pjob_pool.jobs[j];
    j = owner.next;
    MemberOp& op = owner.ops[i];
    op.queue = queue;
    op.submit_ns = now;
    op.follower = submitted && f != 0 ? 1 : 0;
    op.state = submitted ? kOpSubmitted : kOpQueued;
    dv_atomic_add(&owner.pending, submitted ? 1u : 0xFFFFFFFFu);
  }
}

// Submits the job's queued ops, each with the same member's ops of the rows
// after it when they continue its blocks; returns whether some wait for room.
DRAVO_DEVICE inline bool job_submit(ParityJob& job, std::uint32_t job_index, const SlotRun& slot,
                                    WarpRun& run, unsigned warp, std::uint64_t now) {
  bool waiting = false;
  for (int i = 0; i < job.op_slots; ++i) {
    MemberOp& op = job.ops[i];
    if (op.state != kOpQueued) continue;
    if (!member_in_service(slot, op.member) || slot.instance[op.member] != op.instance) {
      op_fail_unavailable(job, op);
      continue;
    }
    const std::uint32_t record = submit_record(op.instance, warp);
    if (nvme_qps[record].in_use != 1 || queue_cursors[record].depth == 0) {
      op_fail_unavailable(job, op);
      continue;
    }
    std::uint32_t followers = find_followers(job, i);
    NvmeCommand command;
    if (!merged_command(job, i, followers, run, command)) {
      followers = 0;
      command = op_command(op);
    }
    const auto queue = static_cast<std::uint8_t>(record % kPdQueuesPerSlot + 1);
    op.followers = static_cast<std::uint8_t>(followers);
    mark_merged(job, i, followers, true, queue, now);
    std::uint16_t cid = 0;
    if (!member_submit(record, command, op_reference(job_index, i), cid)) {
      mark_merged(job, i, followers, false, queue, now);
      op.followers = 0;
      if (op.list_page != 0) bitmap_free(page_bits, op.list_page - 1);
      op.list_page = 0;
      waiting = true;
      continue;
    }
    op.cid = cid;
    run.to_ring |= 1u << op.instance;
  }
  return waiting;
}

// Gives up on ops outstanding past the member timeout. The command id keeps the
// op's page until the late completion, so the transfer cannot land in a reused page.
DRAVO_DEVICE inline void job_check_timeouts(ParityJob& job, std::uint32_t job_index, std::uint64_t now) {
  const std::uint64_t timeout = member_timeout_ns();
  for (int i = 0; i < job.op_slots; ++i) {
    MemberOp& op = job.ops[i];
    if (op.state != kOpSubmitted || op.follower || now - op.submit_ns < timeout) continue;
    const std::uint32_t record = static_cast<std::uint32_t>(pd_queue_pair_index(op.instance, op.queue));
    // What the controller may still touch: a read's page, or a merged command's PRP list.
    const bool page_in_use = op.page != 0 && op_transfer_phys(op) == gpu_page_phys(op.page - 1);
    const std::uint32_t quarantined = op.list_page != 0 ? op.list_page : page_in_use ? op.page : 0u;
    const std::uint32_t ours = op_reference(job_index, i) + 1;
    if (dv_atomic_cas(&cid_tables[record][op.cid], ours, kCidAbandoned | quarantined) != ours) continue;
    if (quarantined == op.page) op.page = 0;
    op.list_page = 0;
    for_each_merged_op(op_reference(job_index, i), [&](ParityJob& owner, MemberOp& timed_out) {
      timed_out.timed_out = kOpTimedOut;
      timed_out.status = kStatusInternalError;
      timed_out.state = kOpDone;
      dv_atomic_add(&owner.pending, 0xFFFFFFFFu);
    });
  }
}

// Takes the outcome of a finished phase: failed members are reported and leave
// service (a media error on a read only excludes the member from this row).
// Returns the members whose op failed.
DRAVO_DEVICE inline std::uint32_t job_take_failures(ParityJob& job, SlotRun& slot, std::uint8_t phase) {
  std::uint32_t failed = 0;
  for (int i = 0; i < job.op_slots; ++i) {
    MemberOp& op = job.ops[i];
    if (op.state != kOpDone || op.phase != phase) continue;
    if (op.status == kStatusSuccess && op.timed_out == 0) {
      if (phase == 1 && job.kind == kJobMirrorWrite) job.written |= 1u << op.column;
      continue;
    }
    const int m = op.member;
    failed |= 1u << m;
    const bool same_member = slot.instance[m] == op.instance;
    if (op.timed_out == kOpUnavailable || !same_member) {
      job.excluded |= 1u << m;
      continue;
    }
    count_dma_error(op.instance);
    if (op.action == kOpDsm && phase == 1) continue;  // a refused deallocation loses nothing
    if (op.timed_out == kOpTimedOut) {
      member_mark_down(slot, m, kPdStateMissing);
    } else if (phase == 0 && nvme_status_is_media(op.status)) {
      job.excluded |= 1u << m;
    } else {
      member_mark_down(slot, m, kPdStateFailed);
    }
  }
  return failed;
}
