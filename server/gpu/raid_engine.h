// The RAID command pipeline of a secondary warp.
//
// A command fetched from a CPU queue becomes a RaidCmd with one ParityJob per
// stripe row (two per row for RAID10 writes, one per half). A job plans its
// member ops from the layout and the members' state, runs its read phase, its
// parity or reconstruction step, and its write phase; a failed read re-plans
// the row without that member. The command completes when all its jobs are
// done. Control steps run on lane 0 only; job_compute runs on all lanes.
#pragma once

#include <cstdint>

#include "server/gpu/control_page.h"
#include "server/gpu/cpu_queue.h"
#include "server/gpu/device_alloc.h"
#include "server/gpu/member_queue.h"
#include "server/gpu/module_state.h"
#include "server/gpu/parity.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/background_cursor.h"

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint8_t kOpTimedOut = 1;
inline constexpr std::uint8_t kOpUnavailable = 2;  // member not usable when the op came to run
inline constexpr std::uint32_t kCmdSilent = 0x1;    // its CPU queue was reset: no completion
inline constexpr std::uint32_t kCmdAborting = 0x2;  // its group is no longer served
inline constexpr std::uint32_t kFetchBatch = 8;
inline constexpr std::uint64_t kDsmChunkRows = 1u << 20;

DRAVO_DEVICE inline int bit_count(std::uint32_t v) {
#if defined(__CUDA_ARCH__)
  return __popc(v);
#else
  return __builtin_popcount(v);
#endif
}

DRAVO_DEVICE inline std::uint32_t member_mask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

DRAVO_DEVICE inline std::uint64_t member_timeout_ns() {
  const std::uint32_t ms = dv_load_volatile(&member_timeout_ms);
  return ms == 0 ? kMemberTimeoutNs : std::uint64_t{ms} * 1'000'000u;
}

// ---- Members.
DRAVO_DEVICE inline bool member_usable(const SlotRun& slot, int m, std::uint64_t member_block,
                                       std::uint32_t excluded) {
  if (!member_in_service(slot, m) || (excluded >> m & 1)) return false;
  if (slot.rebuilding >> m & 1) return member_block < dv_load_volatile(&rebuild_rows[slot.instance[m]]);
  return true;
}

DRAVO_DEVICE inline void member_mark_down(SlotRun& slot, int m, std::int32_t report) {
  dv_atomic_or(&slot.down, 1u << m);
  report_member_failure(slot.instance[m], report);
}

// Whether the members in `ok` still hold every block of the group.
DRAVO_DEVICE inline bool group_keeps_data(const SlotRun& slot, std::uint32_t ok) {
  const RaidGeometry& g = slot.geometry;
  const std::uint32_t lost = member_mask(g.members) & ~ok;
  switch (g.mode) {
    case kRaid0: return lost == 0;
    case kRaid1: return lost != member_mask(g.members);
    case kRaid10:
      for (int m = 0; m < g.members / 2; ++m) {
        if ((lost >> m & 1) && (lost >> (g.members - 1 - m) & 1)) return false;
      }
      return true;
    default: return bit_count(lost) <= raid_parity_count(g.mode);
  }
}

// ---- The command's data blocks: PRP1, PRP2, or the PRP list PRP2 points to.
DRAVO_DEVICE inline std::uint64_t cmd_block_phys(const RaidCmd& cmd, std::uint32_t j) {
  if (j == 0) return cmd.prp1;
  if (cmd.blocks == 2) return cmd.prp2;
  const auto* list = dv_ptr<std::uint64_t>(dma_phys_to_gpu(cmd.prp2, 8 * (cmd.blocks - 1)));
  return dv_load_volatile(&list[j - 1]);
}

// Every block page-aligned inside a DMA pool, the list inside its page.
DRAVO_DEVICE inline std::uint16_t cmd_check_prps(const RaidCmd& cmd) {
  if (cmd.blocks > 2 && ((cmd.prp2 & 7) != 0 || (cmd.prp2 & 4095) + 8 * (cmd.blocks - 1) > kBlockBytes ||
                         dma_phys_to_gpu(cmd.prp2, 8 * (cmd.blocks - 1)) == 0)) {
    return kStatusPrpOffsetInvalid;
  }
  for (std::uint32_t j = 0; j < cmd.blocks; ++j) {
    const std::uint64_t phys = cmd_block_phys(cmd, j);
    if ((phys & 4095) != 0 || dma_phys_to_gpu(phys, kBlockBytes) == 0) return kStatusPrpOffsetInvalid;
  }
  return kStatusSuccess;
}

// ---- Ops.
DRAVO_DEVICE inline void op_reset(MemberOp& op) {
  op.state = kOpIdle;
  op.action = kOpNone;
  op.flags = 0;
  op.status = kStatusSuccess;
  op.timed_out = 0;
  op.page = 0;
  op.host_phys = 0;
  op.host_gpu = 0;
  op.list_page = 0;
  op.followers = 0;
  op.follower = 0;
}

// Points the op at member m's block; `flags` says which phases it takes part in.
DRAVO_DEVICE inline void op_plan(MemberOp& op, std::uint8_t flags, std::uint8_t action,
                                 const SlotRun& slot, int m, std::uint64_t member_block) {
  const unsigned sectors_shift = 12u - slot.lba_shift[m];
  op.flags |= flags;
  if (flags & kOpWrites) op.action = action;
  op.member = static_cast<std::uint8_t>(m);
  op.instance = slot.instance[m];
  op.member_lba = member_block << sectors_shift;
  op.nlb = (1u << sectors_shift) - 1;
}

DRAVO_DEVICE inline void op_set_host(MemberOp& op, const RaidCmd& cmd, std::uint32_t j) {
  op.host_phys = cmd_block_phys(cmd, j);
  op.host_gpu = dma_phys_to_gpu(op.host_phys, kBlockBytes);
}

DRAVO_DEVICE inline std::uint64_t* op_page_block(const MemberOp& op) {
  return dv_ptr<std::uint64_t>(gpu_page_gpu(op.page - 1));
}
DRAVO_DEVICE inline std::uint64_t* op_host_block(const MemberOp& op) {
  return dv_ptr<std::uint64_t>(op.host_gpu);
}

// The buffer of the transfer under way: a read lands in the page when there is
// one, the write phase uses the command's block when there is one.
DRAVO_DEVICE inline std::uint64_t op_transfer_phys(const MemberOp& op) {
  if (op.phase == 0) return op.page ? gpu_page_phys(op.page - 1) : op.host_phys;
  return op.host_phys ? op.host_phys : gpu_page_phys(op.page - 1);
}

DRAVO_DEVICE inline void job_release_pages(ParityJob& job) {
  for (int i = 0; i < kRaidMaxMembers; ++i) {
    if (job.ops[i].page != 0) bitmap_free(page_bits, job.ops[i].page - 1);
    job.ops[i].page = 0;
  }
}

DRAVO_DEVICE inline void job_reset_ops(ParityJob& job) {
  job_release_pages(job);
  for (int i = 0; i < kRaidMaxMembers; ++i) op_reset(job.ops[i]);
}

// Gives every op flagged in `need` a page; all or none.
DRAVO_DEVICE inline bool job_take_pages(ParityJob& job, std::uint32_t need, WarpRun& run) {
  for (int i = 0; i < kRaidMaxMembers; ++i) {
    if (!(need >> i & 1) || job.ops[i].page != 0) continue;
    const int page = gpu_page_alloc(run.hint);
    if (page < 0) {
      job_release_pages(job);
      return false;
    }
    job.ops[i].page = static_cast<std::uint32_t>(page) + 1;
  }
  return true;
}

// Arms the ops of one phase; false when the phase has none.
DRAVO_DEVICE inline bool job_arm_phase(ParityJob& job, std::uint8_t phase) {
  const std::uint8_t flag = phase == 0 ? kOpReads : kOpWrites;
  bool any = false;
  for (int i = 0; i < kRaidMaxMembers; ++i) {
    MemberOp& op = job.ops[i];
    if (!(op.flags & flag)) continue;
    op.phase = phase;
    op.status = kStatusSuccess;
    op.timed_out = 0;
    op.state = kOpQueued;
    any = true;
  }
  return any;
}

// ---- Planning one row: its ops, and the job's next state or its final status.
// A finished job gives its pages back at once: a job that holds pages is always
// on its way to finishing, so the pool cannot run dry with everyone waiting.
DRAVO_DEVICE inline void job_finish(ParityJob& job, std::uint16_t status) {
  job.status = status;
  job.state = kJobDone;
  job_release_pages(job);
}

DRAVO_DEVICE inline bool job_has_compute(const ParityJob& job) {
  return job.kind == kJobReconstructRead || job.kind == kJobFullWrite ||
         job.kind == kJobRmwWrite || job.kind == kJobRcwWrite || job.kind == kJobRebuildRow ||
         job.kind == kJobZeroRow;
}

// The phases after planning (or after a read phase that went well).
DRAVO_DEVICE inline void job_advance(ParityJob& job, bool reads_done) {
  if (!reads_done && job_arm_phase(job, 0)) {
    job.state = kJobRead;
  } else if (job_has_compute(job)) {
    job.state = kJobCompute;
  } else if (job_arm_phase(job, 1)) {
    job.state = kJobWrite;
  } else {
    job_finish(job, job.status);
  }
}

DRAVO_DEVICE inline void plan_stripe(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot) {
  const bool write = cmd.opcode == kNvmeWrite;
  for (int c = 0; c < job.col_count; ++c) {
    const int k = job.col_first + c;
    if (!member_usable(slot, k, job.row, job.excluded)) {
      job_finish(job, write ? kStatusWriteFault : kStatusUnrecoveredRead);
      return;
    }
    op_plan(job.ops[k], write ? kOpWrites : kOpReads, kOpWrite, slot, k, job.row);
    op_set_host(job.ops[k], cmd, job.first_block + c);
  }
  job.kind = write ? kJobStripeWrite : kJobStripeRead;
  job_advance(job, false);
}

DRAVO_DEVICE inline void plan_mirror_read(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  const int copies = raid_copies(g);
  const int start = g.mode == kRaid1 ? static_cast<int>(job.row % g.members) : 0;
  for (int c = 0; c < job.col_count; ++c) {
    const int k = job.col_first + c;
    int chosen = -1;
    for (int i = 0; i < copies && chosen < 0; ++i) {
      const int copy = (start + i) % copies;
      const int m = raid_copy_member(g, job.row, k, copy);
      if (member_usable(slot, m, raid_copy_member_block(g, job.row, copy), job.excluded)) chosen = copy;
    }
    if (chosen < 0) {
      job_finish(job, kStatusUnrecoveredRead);
      return;
    }
    MemberOp& op = job.ops[k];
    op_plan(op, kOpReads, kOpNone, slot, raid_copy_member(g, job.row, k, chosen),
            raid_copy_member_block(g, job.row, chosen));
    op.column = static_cast<std::uint32_t>(k);
    op_set_host(op, cmd, job.first_block + c);
  }
  job.kind = kJobMirrorRead;
  job_advance(job, false);
}

DRAVO_DEVICE inline void plan_mirror_write(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  const int first_copy = g.mode == kRaid10 ? job.copy : 0;
  const int last_copy = g.mode == kRaid10 ? job.copy : g.members - 1;
  for (int c = 0; c < job.col_count; ++c) {
    const int k = job.col_first + c;
    for (int copy = first_copy; copy <= last_copy; ++copy) {
      const int m = raid_copy_member(g, job.row, k, copy);
      const std::uint64_t block = raid_copy_member_block(g, job.row, copy);
      if (!member_usable(slot, m, block, job.excluded)) continue;
      MemberOp& op = job.ops[m];
      op_plan(op, kOpWrites, kOpWrite, slot, m, block);
      op.column = static_cast<std::uint32_t>(k);
      op_set_host(op, cmd, job.first_block + c);
    }
  }
  job.kind = kJobMirrorWrite;
  job_advance(job, false);
}

// Member m's index in a parity row's block array: its data column, d for P, d + 1 for Q.
DRAVO_DEVICE inline int parity_role(const RaidGeometry& g, std::uint64_t row, int m) {
  const int column = raid_member_column(g, row, m);
  if (column >= 0) return column;
  return m == raid_p_member(g, row) ? raid_data_columns(g) : raid_data_columns(g) + 1;
}

// Members of a parity row by what they hold for this job.
struct ParityRowMasks {
  std::uint32_t data;
  std::uint32_t parity;
  std::uint32_t touched;   // data columns the command writes or reads
  std::uint32_t missing;   // not usable for this row
};

DRAVO_DEVICE inline ParityRowMasks parity_row_masks(const ParityJob& job, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  ParityRowMasks masks{0, 0, 0, 0};
  for (int m = 0; m < g.members; ++m) {
    const int column = raid_member_column(g, job.row, m);
    const std::uint32_t bit = 1u << m;
    if (column < 0) {
      masks.parity |= bit;
    } else {
      masks.data |= bit;
      if (column >= job.col_first && column < job.col_first + job.col_count) masks.touched |= bit;
    }
  }
  masks.missing = job.missing;
  return masks;
}

// RAID5 and RAID6 rows. Reads go straight into the buffers unless a column they
// need is lost; then the whole row is read and the column rebuilt. Writes are
// full-row, read-modify-write, or reconstruct-write, which first rebuilds lost
// old blocks when a column not written is lost.
DRAVO_DEVICE inline void plan_parity(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot,
                                     WarpRun& run) {
  const RaidGeometry& g = slot.geometry;
  const int n = g.members, d = raid_data_columns(g), pc = raid_parity_count(g.mode);
  const bool write = cmd.opcode == kNvmeWrite;
  const bool synced = job.row < dv_load_volatile(&slot.unsynced_row);
  job.missing = 0;
  for (int m = 0; m < n; ++m) {
    if (!member_usable(slot, m, job.row, job.excluded)) job.missing |= 1u << m;
  }
  const ParityRowMasks masks = parity_row_masks(job, slot);
  for (int m = 0; m < n; ++m) {
    if (!(masks.touched >> m & 1)) continue;
    op_set_host(job.ops[m], cmd, job.first_block + raid_member_column(g, job.row, m) - job.col_first);
  }
  const bool lost_beyond = bit_count(masks.missing) > pc;
  std::uint32_t reads = 0, writes = 0, pages = 0;
  if (!write) {
    if ((masks.missing & masks.touched) == 0) {
      reads = masks.touched;
      job.kind = kJobDirectRead;
    } else if (lost_beyond || !synced) {
      job_finish(job, kStatusUnrecoveredRead);
      return;
    } else if (!job.shared_lock) {
      job_reset_ops(job);
      job.state = kJobLock;  // the row first, then its pages
      return;
    } else {
      // The whole row; touched columns read or are rebuilt straight into the buffer.
      reads = ~masks.missing & member_mask(n);
      pages = ~masks.touched & member_mask(n);
      job.kind = kJobReconstructRead;
    }
  } else {
    const std::uint32_t untouched_lost = masks.missing & masks.data & ~masks.touched;
    const int written = bit_count(masks.touched);
    if (lost_beyond || (untouched_lost != 0 && !synced)) {
      job_finish(job, kStatusWriteFault);
      return;
    }
    if (masks.touched == masks.data) {
      job.kind = kJobFullWrite;
    } else if (masks.missing == 0 && synced && written + pc < d - written) {
      job.kind = kJobRmwWrite;
      reads = masks.touched | masks.parity;
    } else {
      job.kind = kJobRcwWrite;
      reads = untouched_lost != 0 ? member_mask(n) : masks.data & ~masks.touched;
    }
    pages = reads | masks.parity;  // old blocks and scratch for the rebuilt ones
    reads &= ~masks.missing;
    writes = (masks.touched | masks.parity) & ~masks.missing;
  }
  for (int m = 0; m < n; ++m) {
    const std::uint8_t flags = (reads >> m & 1 ? kOpReads : 0) | (writes >> m & 1 ? kOpWrites : 0);
    if (flags) op_plan(job.ops[m], flags, kOpWrite, slot, m, job.row);
  }
  if (!job_take_pages(job, pages, run)) {
    job_reset_ops(job);
    return;  // planned again on a later pass
  }
  job_advance(job, false);
}

// The members a background row writes: those rebuilding past it, or for a
// synchronisation the row's parity members. They count as lost for the row.
DRAVO_DEVICE inline std::uint32_t background_targets(ParityJob& job, std::uint8_t opcode, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  std::uint32_t targets = 0;
  job.missing = 0;
  const int d = raid_data_columns(g);
  for (int m = 0; m < g.members; ++m) {
    const bool usable = member_usable(slot, m, job.row, job.excluded);
    const bool target = opcode == kOpcodeSyncRow
                            ? usable && parity_role(g, job.row, m) >= d
                            : !usable && (slot.rebuilding >> m & 1) && member_in_service(slot, m) &&
                                  !(job.excluded >> m & 1);
    if (target || !usable) job.missing |= 1u << m;
    if (target) targets |= 1u << m;
  }
  return targets;
}

// Zero initialisation of a row: zeroed pages written to every usable member,
// which leaves data and parity consistent without reading anything.
DRAVO_DEVICE inline void plan_zero_row(ParityJob& job, const SlotRun& slot, WarpRun& run) {
  const int n = slot.geometry.members;
  std::uint32_t targets = 0;
  job.missing = 0;
  for (int m = 0; m < n; ++m) {
    if (member_usable(slot, m, job.row, job.excluded)) targets |= 1u << m;
    else job.missing |= 1u << m;
  }
  job.kind = kJobZeroRow;
  for (int m = 0; m < n; ++m) {
    if (targets >> m & 1) op_plan(job.ops[m], kOpWrites, kOpWrite, slot, m, job.row);
  }
  if (!job_take_pages(job, targets, run)) {
    job_reset_ops(job);
    return;  // planned again on a later pass
  }
  job_advance(job, false);
}

// A background row of a RAID5/RAID6 group: every member with the row's content
// is read, the target blocks are reconstructed into pages (the same step as a
// degraded read) and written.
DRAVO_DEVICE inline void plan_background_row(ParityJob& job, std::uint8_t opcode, const SlotRun& slot,
                                             WarpRun& run) {
  const int n = slot.geometry.members;
  if (opcode == kOpcodeSyncRow && slot.zero_init) return plan_zero_row(job, slot, run);
  const std::uint32_t targets = background_targets(job, opcode, slot);
  if (targets == 0) return job_finish(job, kStatusSuccess);
  if (bit_count(job.missing) > raid_parity_count(slot.geometry.mode)) {
    return job_finish(job, kStatusUnrecoveredRead);
  }
  job.kind = kJobRebuildRow;
  const std::uint32_t reads = ~job.missing & member_mask(n);
  for (int m = 0; m < n; ++m) {
    const std::uint8_t flags = (reads >> m & 1 ? kOpReads : 0) | (targets >> m & 1 ? kOpWrites : 0);
    if (flags) op_plan(job.ops[m], flags, kOpWrite, slot, m, job.row);
  }
  if (!job_take_pages(job, member_mask(n), run)) {
    job_reset_ops(job);
    return;  // planned again on a later pass
  }
  job_advance(job, false);
}

DRAVO_DEVICE inline void plan_flush(ParityJob& job, const SlotRun& slot) {
  for (int m = 0; m < slot.geometry.members; ++m) {
    if (!member_in_service(slot, m) || (job.excluded >> m & 1)) continue;
    op_plan(job.ops[m], kOpWrites, kOpFlush, slot, m, 0);
    job.ops[m].nlb = 0;
  }
  job.kind = kJobFlush;
  job_advance(job, false);
}

// Deallocates member blocks [first, first + count) of one half of every member;
// the range list entries live in one page, one entry per member.
DRAVO_DEVICE inline void plan_dsm(ParityJob& job, const SlotRun& slot, std::uint64_t first_row,
                                  std::uint64_t rows, WarpRun& run) {
  const RaidGeometry& g = slot.geometry;
  if (!job_take_pages(job, 1u, run)) return;
  const std::uint32_t page = job.ops[0].page;
  auto* ranges = dv_ptr<NvmeDsmRange>(gpu_page_gpu(page - 1));
  for (int m = 0; m < g.members; ++m) {
    if (!member_in_service(slot, m)) continue;
    const unsigned shift = 12u - slot.lba_shift[m];
    MemberOp& op = job.ops[m];
    op_plan(op, kOpWrites, kOpDsm, slot, m, raid_copy_member_block(g, first_row, job.copy));
    ranges[m].attributes = 0;
    ranges[m].blocks = static_cast<std::uint32_t>(rows << shift);
    ranges[m].slba = op.member_lba;
    op.nlb = 0;  // one range
    op.host_phys = gpu_page_phys(page - 1) + sizeof(NvmeDsmRange) * m;
  }
  job.kind = kJobDsm;
  job_advance(job, false);
}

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

// Submits the job's queued ops; returns whether some are still waiting for room.
// The member queue a secondary warp submits to.
DRAVO_DEVICE inline std::uint32_t submit_record(int instance, unsigned warp) {
  return static_cast<std::uint32_t>(pd_queue_pair_index(instance, 1 + warp % member_queue_count));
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
  for (int i = 0; i < kRaidMaxMembers; ++i) {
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
  for (int i = 0; i < kRaidMaxMembers; ++i) {
    MemberOp& op = job.ops[i];
    if (dv_load_volatile(&op.state) != kOpSubmitted || op.follower || now - op.submit_ns < timeout) continue;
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
  for (int i = 0; i < kRaidMaxMembers; ++i) {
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

DRAVO_DEVICE inline std::uint16_t job_write_status(const ParityJob& job, const SlotRun& slot,
                                                   std::uint32_t failed) {
  const RaidGeometry& g = slot.geometry;
  switch (job.kind) {
    case kJobStripeWrite: return failed ? kStatusWriteFault : kStatusSuccess;
    case kJobMirrorWrite:
      return g.mode == kRaid1 && job.written == 0 ? kStatusWriteFault : kStatusSuccess;
    case kJobFlush: {
      std::uint32_t ok = 0;
      for (int m = 0; m < g.members; ++m) {
        if ((job.ops[m].flags & kOpWrites) && !(failed >> m & 1)) ok |= 1u << m;
      }
      return group_keeps_data(slot, ok) ? kStatusSuccess : kStatusWriteFault;
    }
    case kJobDsm: return kStatusSuccess;
    default:
      return bit_count(job.missing | failed) > raid_parity_count(g.mode) ? kStatusWriteFault
                                                                         : kStatusSuccess;
  }
}

// ---- The parity step, on every lane of the warp.
DRAVO_DEVICE inline void job_compute(ParityJob& job, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  const int n = g.members, d = raid_data_columns(g), pc = raid_parity_count(g.mode);
  const ParityRowMasks masks = parity_row_masks(job, slot);
  ParityBlock row[kRaidMaxMembers + kRaidMaxParity] = {};
  if (job.kind == kJobZeroRow) {
    for (int m = 0; m < n; ++m) {
      if (job.ops[m].page != 0) block_zero(op_page_block(job.ops[m]));
    }
    return;
  }
  if (job.kind == kJobRmwWrite) {
    const int p = raid_p_member(g, job.row), q = raid_q_member(g, job.row);
    for (int m = 0; m < n; ++m) {
      if (!(masks.touched >> m & 1)) continue;
      parity_update(gf_tables, op_page_block(job.ops[m]), op_host_block(job.ops[m]),
                    raid_member_column(g, job.row, m), op_page_block(job.ops[p]),
                    q >= 0 ? op_page_block(job.ops[q]) : nullptr);
    }
    return;
  }
  const bool rebuild = job.kind == kJobReconstructRead || job.kind == kJobRebuildRow ||
                       (job.kind == kJobRcwWrite && (masks.missing & masks.data & ~masks.touched));
  int lost[2] = {-1, -1}, lost_count = 0;
  for (int m = 0; m < n; ++m) {
    const int role = parity_role(g, job.row, m);
    const bool use_host = (masks.touched >> m & 1) && (job.kind == kJobReconstructRead || !rebuild);
    row[role] = use_host ? op_host_block(job.ops[m]) : op_page_block(job.ops[m]);
    if (rebuild && (masks.missing >> m & 1) && lost_count < 2) lost[lost_count++] = role;
  }
  if (rebuild) {
    if (lost_count == 2 && lost[1] < lost[0]) {
      const int t = lost[0];
      lost[0] = lost[1];
      lost[1] = t;
    }
    parity_reconstruct(gf_tables, row, d, pc, lost[0], lost[1]);
    if (job.kind == kJobReconstructRead || job.kind == kJobRebuildRow) return;
    for (int m = 0; m < n; ++m) {  // the new data over the rebuilt old row
      if (masks.touched >> m & 1) row[parity_role(g, job.row, m)] = op_host_block(job.ops[m]);
    }
  }
  parity_gen(row, d, pc);
}

// ---- Jobs.
DRAVO_DEVICE inline ParityJob& job_at(std::uint32_t index) { return pjob_pool.jobs[index]; }
DRAVO_DEVICE inline RaidCmd& cmd_at(std::uint32_t index) { return raid_cmd_pool.cmds[index]; }

DRAVO_DEVICE inline void job_plan(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot, WarpRun& run) {
  job_reset_ops(job);
  job.written = 0;
  if (cmd.opcode == kNvmeFlush) return plan_flush(job, slot);
  if (cmd.opcode == kOpcodeRebuildRow || cmd.opcode == kOpcodeSyncRow) {
    return plan_background_row(job, cmd.opcode, slot, run);
  }
  switch (slot.geometry.mode) {
    case kRaid0: return plan_stripe(job, cmd, slot);
    case kRaid1:
    case kRaid10:
      return cmd.opcode == kNvmeWrite ? plan_mirror_write(job, cmd, slot)
                                      : plan_mirror_read(job, cmd, slot);
    default: return plan_parity(job, cmd, slot, run);
  }
}

// One control step of a job; the parity step itself runs in the warp's compute pass.
DRAVO_DEVICE inline void job_step(ParityJob& job, std::uint32_t index, RaidCmd& cmd, SlotRun& slot,
                                  WarpRun& run, unsigned warp, std::uint64_t now) {
  switch (job.state) {
    case kJobPlan:
      if (cmd.opcode != kNvmeDsm) job_plan(job, cmd, slot, run);
      return;
    case kJobLock:
      if (row_lock_try_shared(cmd.dg, job.row)) {
        job.shared_lock = 1;
        job.state = kJobPlan;
      }
      return;
    case kJobRead:
    case kJobWrite: {
      const bool waiting = job_submit(job, index, slot, run, warp, now);
      job_check_timeouts(job, index, now);
      if (waiting || dv_load_volatile(&job.pending) != 0) return;
      dv_fence_device();
      bool busy = false;
      for (int i = 0; i < kRaidMaxMembers; ++i) busy |= job.ops[i].state == kOpSubmitted;
      if (busy) return;
      const std::uint8_t phase = job.state == kJobRead ? 0 : 1;
      const std::uint32_t failed = job_take_failures(job, slot, phase);
      if (phase == 0 && failed != 0) {
        job_reset_ops(job);
        job.state = kJobPlan;  // the row again, without the failed members
      } else if (phase == 0) {
        job_advance(job, true);
      } else {
        job_finish(job, job_write_status(job, slot, failed));
      }
      return;
    }
    default: return;
  }
}

// ---- Commands.
DRAVO_DEVICE inline bool cmd_needs_rows(const RaidCmd& cmd, const SlotRun& slot) {
  return slot.geometry.mode != kRaid0 &&
         (cmd.opcode == kNvmeWrite || cmd.opcode == kNvmeDsm || cmd.qid == 0);
}

DRAVO_DEVICE inline void cmd_free_jobs(RaidCmd& cmd) {
  std::uint32_t j = cmd.first_job;
  while (j != kNone) {
    ParityJob& job = job_at(j);
    const std::uint32_t next = job.next;
    if (job.shared_lock) row_unlock_shared(cmd.dg, job.row);
    job.shared_lock = 0;
    job_release_pages(job);
    bitmap_free(job_bits, j);
    j = next;
  }
  cmd.first_job = kNone;
  cmd.jobs = 0;
}

// Takes `count` jobs chained to the command, all or none.
DRAVO_DEVICE inline bool cmd_take_jobs(RaidCmd& cmd, std::uint32_t cmd_index, std::uint32_t count,
                                       WarpRun& run) {
  std::uint32_t head = kNone;
  for (std::uint32_t i = 0; i < count; ++i) {
    const int j = bitmap_alloc(job_bits, kParityJobs, run.hint);
    if (j < 0) {
      cmd.first_job = head;
      cmd_free_jobs(cmd);
      return false;
    }
    ParityJob& job = job_at(static_cast<std::uint32_t>(j));
    job.cmd = cmd_index;
    job.next = head;
    job.state = kJobPlan;
    job.pending = 0;
    job.status = kStatusSuccess;
    job.excluded = 0;
    job.missing = 0;
    job.written = 0;
    job.shared_lock = 0;
    job.copy = 0;
    for (int op = 0; op < kRaidMaxMembers; ++op) {
      op_reset(job.ops[op]);
      job.ops[op].page = 0;
    }
    head = static_cast<std::uint32_t>(j);
  }
  cmd.first_job = head;
  cmd.jobs = count;
  return true;
}

// Jobs for the rows of a read or write (and the one job of a flush).
DRAVO_DEVICE inline bool cmd_plan_rows(RaidCmd& cmd, std::uint32_t cmd_index, const SlotRun& slot,
                                       WarpRun& run) {
  const RaidGeometry& g = slot.geometry;
  if (cmd.opcode == kNvmeFlush) return cmd_take_jobs(cmd, cmd_index, 1, run);
  if (cmd.qid == 0) {  // a background row
    if (!cmd_take_jobs(cmd, cmd_index, 1, run)) return false;
    ParityJob& job = job_at(cmd.first_job);
    job.row = cmd.row_first;
    job.col_first = job.col_count = 0;
    job.first_block = 0;
    return true;
  }
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  const std::uint32_t halves = g.mode == kRaid10 && cmd.opcode == kNvmeWrite ? 2 : 1;
  const std::uint64_t rows = cmd.row_last - cmd.row_first + 1;
  if (!cmd_take_jobs(cmd, cmd_index, static_cast<std::uint32_t>(rows) * halves, run)) return false;
  std::uint32_t j = cmd.first_job;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint32_t half = 0; half < halves; ++half, j = job_at(j).next) {
      ParityJob& job = job_at(j);
      const std::uint64_t row = cmd.row_first + r;
      const std::uint64_t first = row * d > cmd.slba ? row * d : cmd.slba;
      const std::uint64_t end = (row + 1) * d < cmd.slba + cmd.blocks ? (row + 1) * d : cmd.slba + cmd.blocks;
      job.row = row;
      job.copy = static_cast<std::uint8_t>(half);
      job.col_first = static_cast<std::uint8_t>(first - row * d);
      job.col_count = static_cast<std::uint8_t>(end - first);
      job.first_block = static_cast<std::uint16_t>(first - cmd.slba);
    }
  }
  return true;
}

// The next chunk of whole rows a deallocation covers, with one job per half;
// false when the range list is done.
DRAVO_DEVICE inline bool cmd_next_dsm_chunk(RaidCmd& cmd, std::uint32_t cmd_index, const SlotRun& slot,
                                            WarpRun& run, bool& planned) {
  const RaidGeometry& g = slot.geometry;
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  const auto* ranges = dv_ptr<NvmeDsmRange>(dma_phys_to_gpu(cmd.prp1, sizeof(NvmeDsmRange) * cmd.blocks));
  planned = false;
  while (cmd.dsm_range < cmd.blocks) {
    const NvmeDsmRange range = ranges[cmd.dsm_range];
    const std::uint64_t first_row = (range.slba + d - 1) / d;
    const std::uint64_t end_row = (range.slba + range.blocks) / d;
    const std::uint64_t from = cmd.dsm_row > first_row ? cmd.dsm_row : first_row;
    if (from >= end_row) {
      ++cmd.dsm_range;
      cmd.dsm_row = 0;
      continue;
    }
    const std::uint64_t rows = end_row - from < kDsmChunkRows ? end_row - from : kDsmChunkRows;
    const std::uint32_t halves = g.mode == kRaid10 ? 2 : 1;
    if (!cmd_take_jobs(cmd, cmd_index, halves, run)) return true;
    cmd.row_first = from;
    cmd.row_last = from + rows - 1;
    cmd.dsm_row = from + rows;
    std::uint32_t j = cmd.first_job;
    for (std::uint32_t half = 0; half < halves; ++half, j = job_at(j).next) {
      ParityJob& job = job_at(j);
      job.row = from;
      job.copy = static_cast<std::uint8_t>(half);  // planned once the rows are locked
    }
    planned = true;
    return true;
  }
  return false;
}

// The status of a finished command: its first failing job, and for RAID10
// writes every column of a row written to at least one half.
DRAVO_DEVICE inline std::uint16_t cmd_status(const RaidCmd& cmd, const SlotRun& slot) {
  std::uint16_t status = cmd.status;
  std::uint32_t row_written = 0;
  std::uint64_t row = ~0ull;
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    const ParityJob& job = job_at(j);
    if (status == kStatusSuccess) status = job.status;
    if (job.kind != kJobMirrorWrite || slot.geometry.mode != kRaid10) continue;
    if (job.row != row) row_written = 0;
    row = job.row;
    row_written |= job.written;
    const std::uint32_t wanted = member_mask(job.col_first + job.col_count) & ~member_mask(job.col_first);
    if (job.copy == 1 && (row_written & wanted) != wanted && status == kStatusSuccess) {
      status = kStatusWriteFault;
    }
  }
  return status;
}

DRAVO_DEVICE inline void cmd_release(RaidCmd& cmd, std::uint32_t index) {
  if (cmd.locked) row_unlock_range(cmd.dg, cmd.row_first, cmd.row_last);
  cmd.locked = 0;
  cmd_free_jobs(cmd);
  cmd.state = kCmdFree;
  bitmap_free(raid_cmd_pool.used_bits, index);
  dv_atomic_add(&raid_pool_used, 0xFFFFFFFFu);
}

// Checks a fetched command; a refused one completes at once with its status.
DRAVO_DEVICE inline std::uint16_t cmd_check(RaidCmd& cmd, const NvmeCommand& c, const SlotRun& slot) {
  const std::uint64_t usable = raid_usable_blocks(slot.geometry);
  switch (c.opcode) {
    case kNvmeFlush: return kStatusSuccess;
    case kNvmeRead:
    case kNvmeWrite: {
      cmd.blocks = (c.cdw12 & 0xFFFFu) + 1;
      if (cmd.blocks > kMaxCommandBlocks) return kStatusInvalidField;
      if (cmd.slba >= usable || cmd.blocks > usable - cmd.slba) return kStatusLbaOutOfRange;
      if (c.opcode == kNvmeWrite && slot.read_only) return kStatusWriteProtected;
      return cmd_check_prps(cmd);
    }
    case kNvmeDsm: {
      cmd.blocks = (c.cdw10 & 0xFFu) + 1;
      if (slot.read_only) return kStatusWriteProtected;
      const std::uint64_t bytes = sizeof(NvmeDsmRange) * cmd.blocks;
      if ((cmd.prp1 & 15) != 0 || (cmd.prp1 & 4095) + bytes > kBlockBytes ||
          dma_phys_to_gpu(cmd.prp1, bytes) == 0) {
        return kStatusPrpOffsetInvalid;
      }
      const auto* ranges = dv_ptr<NvmeDsmRange>(dma_phys_to_gpu(cmd.prp1, bytes));
      for (std::uint32_t i = 0; i < cmd.blocks; ++i) {
        if (ranges[i].slba >= usable || ranges[i].blocks > usable - ranges[i].slba) return kStatusLbaOutOfRange;
      }
      return kStatusSuccess;
    }
    default: return kStatusInvalidOpcode;
  }
}

// Fetches the next command of CPU queue (dg, qid) into a new RaidCmd; false when
// the queue is empty or the pool full (the command then stays in the queue).
DRAVO_DEVICE inline bool cmd_fetch(int dg, int qid, WarpRun& run, unsigned warp) {
  const int index = bitmap_alloc(raid_cmd_pool.used_bits, kRaidCmds, run.hint);
  if (index < 0) return false;
  NvmeCommand c;
  if (!cpu_fetch(dg, qid, c)) {
    bitmap_free(raid_cmd_pool.used_bits, static_cast<std::uint32_t>(index));
    return false;
  }
  dv_atomic_add(&raid_pool_used, 1u);
  RaidCmd& cmd = cmd_at(static_cast<std::uint32_t>(index));
  const SlotRun& slot = slot_runs[dg];
  cmd.dg = static_cast<std::uint16_t>(dg);
  cmd.qid = static_cast<std::uint16_t>(qid);
  cmd.cid = c.cid;
  cmd.opcode = c.opcode;
  cmd.flags = 0;
  cmd.locked = 0;
  cmd.owner = static_cast<std::uint16_t>(warp);
  cmd.slba = (std::uint64_t{c.cdw11} << 32) | c.cdw10;
  cmd.prp1 = c.prp1;
  cmd.prp2 = c.prp2;
  cmd.blocks = 0;
  cmd.first_job = kNone;
  cmd.jobs = 0;
  cmd.dsm_range = 0;
  cmd.dsm_row = 0;
  cmd.status = cmd_check(cmd, c, slot);
  const bool nothing_to_do =
      (c.opcode == kNvmeDsm && (!(c.cdw11 & kNvmeDsmDeallocate) || slot.media != 0));
  if (cmd.status == kStatusSuccess && !nothing_to_do && c.opcode != kNvmeFlush && c.opcode != kNvmeDsm) {
    cmd.row_first = raid_block_place(slot.geometry, cmd.slba).row;
    cmd.row_last = raid_block_place(slot.geometry, cmd.slba + cmd.blocks - 1).row;
  }
  cmd.state = cmd.status != kStatusSuccess || nothing_to_do ? kCmdComplete : kCmdPlan;
  cmd.next = run.cmd_head;
  run.cmd_head = static_cast<std::uint32_t>(index);
  return true;
}

DRAVO_DEVICE inline bool cmd_has_ops_in_flight(const RaidCmd& cmd) {
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    if (dv_load_volatile(&job_at(j).pending) != 0) return true;
  }
  return false;
}

// One control step of a command; returns true once it is finished and released.
// `progressed` is set when any of its jobs moved on.
DRAVO_DEVICE inline bool cmd_step(RaidCmd& cmd, std::uint32_t index, WarpRun& run, unsigned warp,
                                  std::uint64_t now, bool& progressed) {
  SlotRun& slot = slot_runs[cmd.dg];
  if (cmd.flags & kCmdAborting) {
    for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) job_check_timeouts(job_at(j), j, now);
    if (cmd_has_ops_in_flight(cmd)) return false;
    cmd.state = kCmdComplete;
  }
  switch (cmd.state) {
    case kCmdPlan: {
      if (cmd.opcode == kNvmeDsm) {
        bool planned = false;
        if (!cmd_next_dsm_chunk(cmd, index, slot, run, planned)) {
          cmd.state = kCmdComplete;
        } else if (planned) {
          cmd.state = cmd_needs_rows(cmd, slot) ? kCmdLock : kCmdRun;
        }
        return false;
      }
      if (!cmd_plan_rows(cmd, index, slot, run)) return false;
      cmd.state = cmd_needs_rows(cmd, slot) ? kCmdLock : kCmdRun;
      return false;
    }
    case kCmdLock:
      if (!row_lock_try_range(cmd.dg, cmd.row_first, cmd.row_last)) return false;
      cmd.locked = 1;
      cmd.state = kCmdRun;
      return false;
    case kCmdRun: {
      bool done = true;
      for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
        ParityJob& job = job_at(j);
        const std::uint32_t before = job.state;
        if (cmd.opcode == kNvmeDsm && job.state == kJobPlan) {
          plan_dsm(job, slot, cmd.row_first, cmd.row_last - cmd.row_first + 1, run);
        } else {
          job_step(job, j, cmd, slot, run, warp, now);
        }
        progressed |= job.state != before;
        done &= job.state == kJobDone;
      }
      if (!done) return false;
      if (cmd.opcode == kNvmeDsm) {  // the next chunk of the range list
        if (cmd.locked) row_unlock_range(cmd.dg, cmd.row_first, cmd.row_last);
        cmd.locked = 0;
        cmd_free_jobs(cmd);
        cmd.state = kCmdPlan;
        return false;
      }
      if (cmd.qid == 0) background_row_done(cmd, slot, job_at(cmd.first_job).status);
      cmd.status = cmd_status(cmd, slot);
      cmd.state = kCmdComplete;
      [[fallthrough]];
    }
    case kCmdComplete:
      if (!(cmd.flags & kCmdSilent) && !cpu_complete(cmd.dg, cmd.qid, cmd.cid, cmd.status)) return false;
      cmd_release(cmd, index);
      return true;
    default: return false;
  }
}

// A command whose group is no longer served, or whose CPU queue was reset: it
// waits for its member ops in flight, then completes with Namespace Not Ready
// (or, after a reset, without a completion).
DRAVO_DEVICE inline void cmd_abort(RaidCmd& cmd, bool silent) {
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    ParityJob& job = job_at(j);
    for (int i = 0; i < kRaidMaxMembers; ++i) {
      if (job.ops[i].state == kOpQueued) job.ops[i].state = kOpIdle;
    }
  }
  cmd.status = kStatusNamespaceNotReady;
  cmd.flags |= kCmdAborting | (silent ? kCmdSilent : 0u);
}

// The parity step is done: on to the write phase (a rebuilt read is finished).
DRAVO_DEVICE inline void job_computed(ParityJob& job) {
  if (job.kind != kJobReconstructRead && job_arm_phase(job, 1)) {
    job.state = kJobWrite;
  } else {
    job_finish(job, kStatusSuccess);
  }
}
