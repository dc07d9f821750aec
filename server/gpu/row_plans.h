// Planning the row of a foreground command: which member ops its job runs, per
// RAID mode and the members' state, and the job's next state or final status.
#pragma once

#include <cstdint>

#include "server/gpu/job_ops.h"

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
  // Rows not yet synchronised read the first copy, which the synchronisation copies.
  const bool spread = g.mode == kRaid1 && job.row < dv_load_volatile(&slot.unsynced_row);
  const int start = spread ? static_cast<int>(job.row % g.members) : 0;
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
  job_start(job, pages, run);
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
