// The jobs of background work (README, section 9): rebuild, synchronisation and
// zeroing of a unit, consistency checks of a row, and the check events the host
// fetches.
#pragma once

#include <cstdint>

#include "server/gpu/row_plans.h"

// ---- Check events: kind in bits 63..56, the position below.
inline constexpr std::uint64_t kCcEventFound = 1;     // not repaired
inline constexpr std::uint64_t kCcEventRepaired = 2;
inline constexpr std::uint64_t kCcPositionMask = (1ull << 56) - 1;

// The host has fetched and cleared the last events (the pending word goes to 0
// after the list is cleared), so the list may take new ones.
DRAVO_DEVICE inline bool cc_list_free() {
  return dv_load_volatile(&cc_event_nr) == 0 && dv_load_volatile(&control_page()->cc_events_pending) == 0;
}

DRAVO_DEVICE inline void cc_append(std::uint64_t kind, std::uint64_t position) {
  const std::uint32_t count = dv_load_volatile(&cc_event_nr);
  if (count >= kCcEventCapacity) return;
  store_volatile(&cc_event_list[count], kind << 56 | (position & kCcPositionMask));
  dv_fence_system();
  store_volatile(&cc_event_nr, count + 1);
}

// The unit a job of a background command works on: its rows run on from the
// command's first unit.
DRAVO_DEVICE inline std::uint64_t job_unit(const ParityJob& job, const RaidCmd& cmd) {
  return cmd.unit + (job.row - cmd.row_first);
}

// ---- RAID5 and RAID6.
// The members a rebuild or synchronisation writes: those rebuilding past the
// row, or the row's parity members. They count as lost for the row.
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

// Every member with the row's content is read, the target blocks are
// reconstructed into pages (the same step as a degraded read) and written.
DRAVO_DEVICE inline void plan_parity_rebuild(ParityJob& job, std::uint8_t opcode, const SlotRun& slot, WarpRun& run) {
  const int n = slot.geometry.members;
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
  job_start(job, member_mask(n), run);
}

// Every usable member is read; the step recomputes the parity the row can still
// be checked by, and auto-fix writes the blocks that differed. A row with no
// redundancy left has nothing to compare.
DRAVO_DEVICE inline void plan_parity_check(ParityJob& job, const SlotRun& slot, WarpRun& run) {
  const int n = slot.geometry.members;
  job.missing = 0;
  for (int m = 0; m < n; ++m) {
    if (!member_usable(slot, m, job.row, job.excluded)) job.missing |= 1u << m;
  }
  if (bit_count(job.missing) >= raid_parity_count(slot.geometry.mode)) return job_finish(job, kStatusSuccess);
  job.kind = kJobParityCheck;
  for (int m = 0; m < n; ++m) {
    if (!(job.missing >> m & 1)) op_plan(job.ops[m], kOpReads, kOpWrite, slot, m, job.row);
  }
  job_start(job, member_mask(n), run);  // a lost data column is rebuilt into its page
}

// A lost data column is rebuilt from P first; then P (unless it rebuilt the
// column) and Q are computed anew over the blocks read and compared.
DRAVO_DEVICE inline void parity_check_compute(ParityJob& job, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  const int d = raid_data_columns(g), pc = raid_parity_count(g.mode);
  ParityBlock row[kRaidMaxMembers + kRaidMaxParity] = {};
  int lost_data = -1, lost_count = 0;
  bool p_held = true, q_held = pc == 2;
  for (int m = 0; m < g.members; ++m) {
    const int role = parity_role(g, job.row, m);
    row[role] = op_page_block(job.ops[m]);
    if (!(job.missing >> m & 1)) continue;
    ++lost_count;
    if (role < d) lost_data = role;
    else if (role == d) p_held = false;
    else q_held = false;
  }
  // A check runs with fewer lost than the parity covers; a lost column comes from P.
  if (lost_count >= pc || (lost_data >= 0 && (!p_held || parity_reconstruct(gf_tables, row, d, pc,
                                                                           lost_data, -1) != 0))) {
    job.beyond_parity = 1;
    return;
  }
  const unsigned differ =
      parity_refresh(row, d, p_held && lost_data < 0 ? row[d] : nullptr, q_held ? row[d + 1] : nullptr);
  job.mismatch = warp_or(differ);
}

// ---- RAID1 and RAID10.
// A job's op slots hold every copy of its columns: slot = column offset × copies + copy.
DRAVO_DEVICE inline std::uint32_t mirror_columns_per_job(const RaidGeometry& g) {
  return kRaidMaxMembers / raid_copies(g);
}

// A rebuild target: a copy at the unit's member block on a member rebuilding past it.
DRAVO_DEVICE inline bool mirror_rebuild_target(const SlotRun& slot, const RaidCmd& cmd, std::uint64_t unit,
                                               int m, std::uint64_t block, std::uint32_t excluded) {
  return cmd.opcode == kOpcodeRebuildRow && block == unit && (slot.rebuilding >> m & 1) &&
         member_in_service(slot, m) && !(excluded >> m & 1);
}

// Rebuild and synchronisation read the first usable copy of a column into a page
// and write it over the copies that lack it (rebuild: those at the unit's member
// block not yet rebuilt; synchronisation: every other usable copy). A check
// reads every usable copy; the step compares them with the first.
DRAVO_DEVICE inline void plan_mirror_background(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot,
                                                WarpRun& run) {
  const RaidGeometry& g = slot.geometry;
  const int copies = raid_copies(g);
  const bool check = cmd.opcode == kOpcodeCheckRow;
  std::uint32_t pages = 0;
  for (int c = 0; c < job.col_count; ++c) {
    const int k = job.col_first + c;
    std::uint32_t readable = 0, targets = 0;
    for (int copy = 0; copy < copies; ++copy) {
      const int m = raid_copy_member(g, job.row, k, copy);
      const std::uint64_t block = raid_copy_member_block(g, job.row, copy);
      const std::uint32_t bit = 1u << (c * copies + copy);
      if (member_usable(slot, m, block, job.excluded)) readable |= bit;
      else if (mirror_rebuild_target(slot, cmd, job_unit(job, cmd), m, block, job.excluded)) targets |= bit;
    }
    const std::uint32_t source = readable & (~readable + 1);
    if (cmd.opcode == kOpcodeSyncRow) targets = readable & ~source;
    const std::uint32_t reads = check ? (bit_count(readable) > 1 ? readable : 0) : (targets ? source : 0);
    if (targets != 0 && source == 0) return job_finish(job, kStatusUnrecoveredRead);
    const auto source_slot = static_cast<std::uint8_t>(source ? lowest_zero_bit(~source) : 0);
    for (int copy = 0; copy < copies; ++copy) {
      const int s = c * copies + copy;
      const std::uint8_t flags = (reads >> s & 1 ? kOpReads : 0) | (targets >> s & 1 ? kOpWrites : 0);
      if (flags == 0) continue;
      op_plan(job.ops[s], flags, kOpWrite, slot, raid_copy_member(g, job.row, k, copy),
              raid_copy_member_block(g, job.row, copy));
      job.ops[s].source = source_slot;
    }
    pages |= reads;
  }
  if (pages == 0) return job_finish(job, kStatusSuccess);
  job.kind = check ? kJobMirrorCheck : kJobMirrorCopy;
  if (!job_take_pages(job, pages, run)) return job_reset_ops(job);  // planned again on a later pass
  for (int s = 0; s < job.op_slots; ++s) {
    MemberOp& op = job.ops[s];
    if (!(op.flags & kOpWrites)) continue;
    op.host_phys = gpu_page_phys(job.ops[op.source].page - 1);
    op.host_gpu = gpu_page_gpu(job.ops[op.source].page - 1);
  }
  job_advance(job, false);
}

// Each copy read against the first copy read of its column.
DRAVO_DEVICE inline void mirror_check_compute(ParityJob& job, const SlotRun& slot) {
  const int copies = raid_copies(slot.geometry);
  std::uint32_t differ = 0;
  for (int c = 0; c < job.col_count; ++c) {
    const std::uint64_t* first = nullptr;
    for (int s = c * copies; s < (c + 1) * copies; ++s) {
      if (!(job.ops[s].flags & kOpReads)) continue;
      if (first == nullptr) first = op_page_block(job.ops[s]);
      else if (warp_or(blocks_differ(first, op_page_block(job.ops[s])))) differ |= 1u << s;
    }
  }
  job.mismatch = differ;
}

// ---- Every mode.
// Zeroed pages written to every usable member at the unit's member block, which
// leaves data and redundancy consistent without reading anything.
DRAVO_DEVICE inline void plan_zero_row(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot, WarpRun& run) {
  const int n = slot.geometry.members;
  const std::uint64_t block = job_unit(job, cmd);
  std::uint32_t targets = 0;
  job.missing = 0;
  for (int m = 0; m < n; ++m) {
    if (member_usable(slot, m, block, job.excluded)) targets |= 1u << m;
    else job.missing |= 1u << m;
  }
  job.kind = kJobZeroRow;
  for (int m = 0; m < n; ++m) {
    if (targets >> m & 1) op_plan(job.ops[m], kOpWrites, kOpWrite, slot, m, block);
  }
  job_start(job, targets, run);
}

DRAVO_DEVICE inline void plan_background_row(ParityJob& job, const RaidCmd& cmd, const SlotRun& slot,
                                             WarpRun& run) {
  if (cmd.opcode == kOpcodeSyncRow && slot.zero_init) return plan_zero_row(job, cmd, slot, run);
  if (raid_parity_count(slot.geometry.mode) == 0) return plan_mirror_background(job, cmd, slot, run);
  if (cmd.opcode == kOpcodeCheckRow) return plan_parity_check(job, slot, run);
  plan_parity_rebuild(job, cmd.opcode, slot, run);
}

// Columns per job of a background unit: mirror rows spread their copies over
// jobs of up to 32 op slots; every other unit is one job.
DRAVO_DEVICE inline std::uint32_t background_columns_per_job(const RaidCmd& cmd, const SlotRun& slot) {
  const RaidGeometry& g = slot.geometry;
  const bool zeroing = cmd.opcode == kOpcodeSyncRow && slot.zero_init;
  return raid_parity_count(g.mode) == 0 && !zeroing ? mirror_columns_per_job(g)
                                                     : static_cast<std::uint32_t>(raid_data_columns(g));
}

DRAVO_DEVICE inline void op_add_write(MemberOp& op) {
  op.flags |= kOpWrites;
  op.action = kOpWrite;
}

// After the comparison, under auto-fix, the differing blocks are written: the
// recomputed parity, or the first copy over the others.
DRAVO_DEVICE inline void job_checked(ParityJob& job, const SlotRun& slot) {
  if (job.mismatch == 0 || slot.cc_policy != kCcPolicyAutoFix) return;
  const RaidGeometry& g = slot.geometry;
  if (job.kind == kJobParityCheck) {
    const int parity[2] = {raid_p_member(g, job.row), raid_q_member(g, job.row)};
    for (int i = 0; i < 2; ++i) {
      if (job.mismatch >> i & 1) op_add_write(job.ops[parity[i]]);
    }
    return;
  }
  const int copies = raid_copies(g);
  for (int s = 0; s < job.op_slots; ++s) {
    if (!(job.mismatch >> s & 1)) continue;
    int first = (s / copies) * copies;
    while (!(job.ops[first].flags & kOpReads)) ++first;
    op_add_write(job.ops[s]);
    job.ops[s].host_phys = gpu_page_phys(job.ops[first].page - 1);
    job.ops[s].host_gpu = gpu_page_gpu(job.ops[first].page - 1);
  }
}

// One past the last unit of a background command.
DRAVO_DEVICE inline std::uint64_t background_end_unit(const RaidCmd& cmd) {
  return cmd.unit + (cmd.row_last - cmd.row_first + 1);
}

// Background commands write and end in the order they started: a later one
// reads and computes while an earlier one of the same work still runs, then
// waits for it, so the cursors move over both in turn and the member is never
// written beyond the command the page's position has reached.
DRAVO_DEVICE inline bool background_waits_for_earlier(const WarpRun& run, const RaidCmd& cmd) {
  for (std::uint32_t c = run.cmd_head; c != kNone; c = cmd_at(c).next) {
    const RaidCmd& other = cmd_at(c);
    if (other.qid == 0 && &other != &cmd && other.dg == cmd.dg && other.opcode == cmd.opcode &&
        other.unit < cmd.unit) {
      return true;
    }
  }
  return false;
}

// Where the command's units stop being done: the first unit with a job that
// did not succeed, else the end of its units.
DRAVO_DEVICE inline std::uint64_t background_done_end(const RaidCmd& cmd) {
  std::uint64_t done = background_end_unit(cmd);
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    const ParityJob& job = job_at(j);
    if (job.status != kStatusSuccess && job_unit(job, cmd) < done) done = job_unit(job, cmd);
  }
  return done;
}

// The inconsistencies of the checked rows below `done` go to the host's event
// list: repaired when auto-fix wrote them, else found; RAID5 and RAID6 name the
// row, mirrors the group block. The pending word is set after them, and before
// the progress moves past the rows, so the host never sees the end before the
// last events. Rows from `done` on are checked again.
DRAVO_DEVICE inline void report_checked_rows(const RaidCmd& cmd, const SlotRun& slot, std::uint64_t done) {
  if (cmd.opcode != kOpcodeCheckRow || slot.cc_policy == 0) return;
  const RaidGeometry& g = slot.geometry;
  const std::uint64_t kind = slot.cc_policy == kCcPolicyAutoFix ? kCcEventRepaired : kCcEventFound;
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  bool reported = false;
  for (std::uint32_t j = cmd.first_job; j != kNone; j = job_at(j).next) {
    const ParityJob& job = job_at(j);
    if (job.mismatch == 0 || job_unit(job, cmd) >= done) continue;
    reported = true;
    if (job.kind == kJobParityCheck) {
      cc_append(kind, job.row);
      continue;
    }
    const int copies = raid_copies(g);
    for (int c = 0; c < job.col_count; ++c) {
      const std::uint32_t slots = member_mask((c + 1) * copies) & ~member_mask(c * copies);
      if (job.mismatch & slots) cc_append(kind, job.row * d + job.col_first + c);
    }
  }
  if (!reported) return;
  dv_fence_system();
  store_volatile(&control_page()->cc_events_pending, std::uint16_t{1});
  dv_fence_system();
}
