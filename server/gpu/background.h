// Background work of the drive groups: the rebuild of members in rebuild state,
// one row at a time as an internal command of the pipeline (README, section 9).
// One secondary warp drives it, so one drive group is in progress at a time.
#pragma once

#include "server/gpu/raid_engine.h"

DRAVO_DEVICE inline bool background_mode(const SlotRun& slot) {
  return slot.active && (slot.geometry.mode == kRaid5 || slot.geometry.mode == kRaid6);
}

DRAVO_DEVICE inline bool background_busy(const WarpRun& run) {
  for (std::uint32_t c = run.cmd_head; c != kNone; c = cmd_at(c).next) {
    if (cmd_at(c).qid == 0) return true;
  }
  return false;
}

DRAVO_DEVICE inline bool background_start_row(int dg, std::uint64_t row, WarpRun& run, unsigned warp) {
  const int index = bitmap_alloc(raid_cmd_pool.used_bits, kRaidCmds, run.hint);
  if (index < 0) return false;
  dv_atomic_add(&raid_pool_used, 1u);
  RaidCmd& cmd = cmd_at(static_cast<std::uint32_t>(index));
  cmd.dg = static_cast<std::uint16_t>(dg);
  cmd.qid = 0;
  cmd.cid = 0;
  cmd.opcode = kOpcodeRebuildRow;
  cmd.flags = kCmdSilent;
  cmd.locked = 0;
  cmd.owner = static_cast<std::uint16_t>(warp);
  cmd.status = kStatusSuccess;
  cmd.slba = cmd.prp1 = cmd.prp2 = 0;
  cmd.blocks = 0;
  cmd.first_job = kNone;
  cmd.jobs = 0;
  cmd.row_first = cmd.row_last = row;
  cmd.state = kCmdPlan;
  cmd.next = run.cmd_head;
  run.cmd_head = static_cast<std::uint32_t>(index);
  return true;
}

// The background warp's step of a pass: the next row of the first group with a
// rebuild left. A group whose rebuild is complete stays published (progress
// equal to total) until the host takes its members out of rebuild state.
DRAVO_DEVICE inline bool background_step(WarpRun& run, unsigned warp) {
  if (warp != kBackgroundWarp || background_busy(run)) return false;
  int finished = -1;
  for (int dg = 0; dg < kIpcDgSlots; ++dg) {
    const SlotRun& slot = slot_runs[dg];
    if (!background_mode(slot) || (slot.rebuilding & ~dv_load_volatile(&slot.down)) == 0) continue;
    const std::uint64_t next = rebuild_next_row(slot);
    if (next >= raid_row_count(slot.geometry)) {
      if (finished < 0) finished = dg;
      continue;
    }
    publish_rebuild(dg, slot, next);
    return background_start_row(dg, next, run, warp);
  }
  if (finished >= 0) {
    publish_rebuild(finished, slot_runs[finished], raid_row_count(slot_runs[finished].geometry));
  } else if (dv_load_volatile(&control_page()->progress_dg) != -1) {
    store_volatile(&control_page()->progress_dg, std::int16_t{-1});
    store_volatile(&control_page()->rebuild_slot_count, 0);
  }
  return false;
}
