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

#include "server/gpu/background_jobs.h"
#include "server/gpu/member_io.h"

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
    case kJobMirrorCopy:
    case kJobParityCheck:
    case kJobMirrorCheck: return failed ? kStatusWriteFault : kStatusSuccess;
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
  if (job.kind == kJobParityCheck) return parity_check_compute(job, slot);
  if (job.kind == kJobMirrorCheck) return mirror_check_compute(job, slot);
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
                    q != kNoMember ? op_page_block(job.ops[q]) : nullptr);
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
    if (rebuild && (masks.missing >> m & 1)) {
      if (lost_count < 2) lost[lost_count] = role;
      ++lost_count;
    }
  }
  if (rebuild && lost_count != 0) {
    if (lost_count == 2 && lost[1] < lost[0]) {
      const int t = lost[0];
      lost[0] = lost[1];
      lost[1] = t;
    }
    if (lost_count > 2 || parity_reconstruct(gf_tables, row, d, pc, lost[0], lost[1]) != 0) {
      job.beyond_parity = 1;
      return;
    }
  }
  if (rebuild) {
    if (job.kind == kJobReconstructRead || job.kind == kJobRebuildRow) return;
    for (int m = 0; m < n; ++m) {  // the new data over the rebuilt old row
      if (masks.touched >> m & 1) row[parity_role(g, job.row, m)] = op_host_block(job.ops[m]);
    }
  }
  parity_gen(row, d, pc);
}


// The parity step is done: on to the write phase (a rebuilt read is finished).
DRAVO_DEVICE inline void job_computed(ParityJob& job, const SlotRun& slot, unsigned block,
                                      unsigned warp) {
  if (job.beyond_parity) {
    raise_gpu_error(kGpuErrorRowBeyondParity,
                    "GPU error %d: row %u lost more members than its parity covers",
                    static_cast<std::int64_t>(job.row), block, warp);
    return job_finish(job, kStatusInternalError);
  }
  if (job.kind == kJobParityCheck || job.kind == kJobMirrorCheck) job_checked(job, slot);
  if (job.kind != kJobReconstructRead && job_arm_phase(job, 1)) {
    job.state = kJobWrite;
  } else {
    job_finish(job, kStatusSuccess);
  }
}

DRAVO_DEVICE inline void job_plan(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot, WarpRun& run) {
  job_reset_ops(job);
  job.written = 0;
  job.mismatch = 0;
  if (cmd.opcode == kNvmeFlush) return plan_flush(job, slot);
  if (cmd.qid == 0) return plan_background_row(job, cmd, slot, run);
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
    case kJobComputed:  // by a warp that took it from this one's board
      job_computed(job, slot, warp / kSecondaryWarpsPerBlock, warp);
      return;
    case kJobRead:
    case kJobWrite: {
      const bool waiting = job_submit(job, index, slot, run, warp, now);
      if (run.timeout_tick) job_check_timeouts(job, index, now);
      if (waiting || dv_load_volatile(&job.pending) != 0) return;
      dv_fence_device();
      bool busy = false;
      for (int i = 0; i < job.op_slots; ++i) busy |= job.ops[i].state == kOpSubmitted;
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
    job.state = kJobDone;  // no other warp may claim its parity step any more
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
    if (j == kNoFreeEntry) {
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
    job.mismatch = 0;
    job.shared_lock = 0;
    job.copy = 0;
    job.beyond_parity = 0;
    job.op_slots = job_op_slots(slot_runs[cmd.dg].geometry);
    for (int op = 0; op < job.op_slots; ++op) {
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
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  const std::uint64_t rows = cmd.row_last - cmd.row_first + 1;
  if (cmd.qid == 0) {  // background units: per row, its columns dealt over its jobs
    const std::uint32_t per_job = background_columns_per_job(cmd, slot);
    const std::uint32_t per_row = static_cast<std::uint32_t>((d + per_job - 1) / per_job);
    if (!cmd_take_jobs(cmd, cmd_index, static_cast<std::uint32_t>(rows) * per_row, run)) return false;
    std::uint32_t j = cmd.first_job;
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint32_t i = 0; i < per_row; ++i, j = job_at(j).next) {
        ParityJob& job = job_at(j);
        job.row = cmd.row_first + r;
        job.col_first = static_cast<std::uint8_t>(i * per_job);
        job.col_count = static_cast<std::uint8_t>(d - i * per_job < per_job ? d - i * per_job : per_job);
        job.first_block = 0;
      }
    }
    return true;
  }
  const std::uint32_t halves = g.mode == kRaid10 && cmd.opcode == kNvmeWrite ? 2 : 1;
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
  if (index == kNoFreeEntry) return false;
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

// Whether member ops or a parity step another warp claimed are still under way;
// parity steps not yet claimed are withdrawn.
DRAVO_DEVICE inline bool cmd_has_work_in_flight(RaidCmd& cmd) {
  bool busy = false;
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    ParityJob& job = job_at(j);
    dv_atomic_cas(&job.state.word, std::uint32_t{kJobCompute}, std::uint32_t{kJobDone});
    busy |= dv_load_volatile(&job.pending) != 0 || job.state == kJobComputing;
  }
  return busy;
}

// One control step of a command; returns true once it is finished and released.
// `progressed` is set when any of its jobs moved on.
DRAVO_DEVICE inline bool cmd_step(RaidCmd& cmd, std::uint32_t index, WarpRun& run, unsigned warp,
                                  std::uint64_t now, bool& progressed) {
  SlotRun& slot = slot_runs[cmd.dg];
  if (cmd.flags & kCmdAborting) {
    if (run.timeout_tick) {
      for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) job_check_timeouts(job_at(j), j, now);
    }
    if (cmd_has_work_in_flight(cmd)) return false;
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
      const bool after_earlier = cmd.qid == 0 && background_waits_for_earlier(run, cmd);
      bool done = !after_earlier;
      for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
        ParityJob& job = job_at(j);
        const std::uint32_t before = job.state;
        if (after_earlier && job.state == kJobWrite) continue;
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
      cmd.status = cmd_status(cmd, slot);
      if (cmd.qid == 0) {
        const std::uint64_t done = background_done_end(cmd);
        report_checked_rows(cmd, slot, done);
        background_units_done(cmd, slot, done);
        if (done != background_end_unit(cmd)) run.background_failed = 1;
      }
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
    for (int i = 0; i < job.op_slots; ++i) {
      if (job.ops[i].state == kOpQueued) job.ops[i].state = kOpIdle;
    }
  }
  cmd.status = kStatusNamespaceNotReady;
  cmd.flags |= kCmdAborting | (silent ? kCmdSilent : 0u);
}
