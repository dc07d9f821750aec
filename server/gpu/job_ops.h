// The pieces every job is made of: the members a row may use, the command's
// data blocks, member ops, GPU pool pages, and the phases a job goes through.
// Control steps run on lane 0 only.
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
// Op slots a job of the group may use: one per member, or for mirror background
// jobs one per copy of each column (slot = column offset x copies + copy, at
// most 2 x members), so the op loops need not walk all 32.
DRAVO_DEVICE inline std::uint8_t job_op_slots(const RaidGeometry& g) {
  const int slots = g.mode == kRaid10 ? 2 * g.members : g.members;
  return static_cast<std::uint8_t>(slots < kRaidMaxMembers ? slots : kRaidMaxMembers);
}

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
  for (int i = 0; i < job.op_slots; ++i) {
    if (job.ops[i].page != 0) bitmap_free(page_bits, job.ops[i].page - 1);
    job.ops[i].page = 0;
  }
}

DRAVO_DEVICE inline void job_reset_ops(ParityJob& job) {
  job_release_pages(job);
  for (int i = 0; i < job.op_slots; ++i) op_reset(job.ops[i]);
}

// Gives every op flagged in `need` a page; all or none.
DRAVO_DEVICE inline bool job_take_pages(ParityJob& job, std::uint32_t need, WarpRun& run) {
  for (int i = 0; i < job.op_slots; ++i) {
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
  for (int i = 0; i < job.op_slots; ++i) {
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
         job.kind == kJobZeroRow || job.kind == kJobParityCheck || job.kind == kJobMirrorCheck;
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

// Pages for the planned ops, then the first phase; without pages the row is
// planned again on a later pass.
DRAVO_DEVICE inline void job_start(ParityJob& job, std::uint32_t pages, WarpRun& run) {
  if (!job_take_pages(job, pages, run)) return job_reset_ops(job);
  job_advance(job, false);
}

DRAVO_DEVICE inline ParityJob& job_at(std::uint32_t index) { return pjob_pool.jobs[index]; }
DRAVO_DEVICE inline RaidCmd& cmd_at(std::uint32_t index) { return raid_cmd_pool.cmds[index]; }
