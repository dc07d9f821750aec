// Background work of the drive groups: the rebuild of members in rebuild state,
// the synchronisation of redundancy and consistency checks, one unit at a time
// as an internal command of the pipeline (README, section 9).
// One secondary warp drives it, so one drive group is in progress at a time.
#pragma once

#include "server/gpu/raid_engine.h"

DRAVO_DEVICE inline bool background_mode(const SlotRun& slot) {
  return slot.active && slot.geometry.mode != kRaid0;
}

// While foreground commands are in the pool, the group's rebuild speed (1 low,
// 4 normal, 16 high, 32 extreme; another value counts as normal) sets how many
// units one background command takes and how long the background warp pauses
// after it; an idle group gets the most units at a time, back to back.
inline constexpr std::uint64_t kBackgroundPauseNs = 100'000;  // at the lowest speed
inline constexpr std::uint64_t kBackgroundMostUnits = 32;
// A rebuild of an idle group takes more: each command pays a few passes and two
// round trips to the members, whatever its size.
inline constexpr std::uint64_t kRebuildMostUnits = 128;
// An idle group's rebuild keeps this many commands in flight, so the reads of
// the next overlap the parity and the writes of the one before.
inline constexpr std::uint32_t kRebuildsInFlight = 2;
inline constexpr std::uint64_t kRowEnded = ~0ull;              // resume time once the command ends
// Units that failed (beyond the redundancy until the host answers) are tried
// again after this, not in every pass.
inline constexpr std::uint64_t kBackgroundRetryNs = 10'000'000;

DRAVO_DEVICE inline std::uint64_t background_speed(const SlotRun& slot) {
  switch (slot.rebuild_speed) {
    case 1:
    case 4:
    case 16:
    case 32: return slot.rebuild_speed;
    default: return 4;
  }
}

DRAVO_DEVICE inline std::uint64_t background_pause_ns(const SlotRun& slot) {
  return kBackgroundPauseNs / background_speed(slot);
}

DRAVO_DEVICE inline std::uint64_t background_wanted_units(const SlotRun& slot, std::uint8_t work,
                                                         bool foreground) {
  if (foreground) return background_speed(slot);
  return work == kOpcodeRebuildRow ? kRebuildMostUnits : kBackgroundMostUnits;
}

// The background commands in flight: how many, and the group, work and end of the last.
struct BackgroundInFlight {
  std::uint32_t count;
  int dg;
  std::uint8_t work;
  std::uint64_t end;
};

DRAVO_DEVICE inline BackgroundInFlight background_in_flight(const WarpRun& run) {
  BackgroundInFlight busy{0, -1, 0, 0};
  for (std::uint32_t c = run.cmd_head; c != kNone; c = cmd_at(c).next) {
    const RaidCmd& cmd = cmd_at(c);
    if (cmd.qid != 0) continue;
    ++busy.count;
    busy.dg = cmd.dg;
    busy.work = cmd.opcode;
    if (background_end_unit(cmd) > busy.end) busy.end = background_end_unit(cmd);
  }
  return busy;
}

// Whether another command may join those in flight: only the rebuild of a group
// with no foreground command in the pool, and none of its commands failed.
DRAVO_DEVICE inline bool background_may_add(const BackgroundInFlight& busy, const WarpRun& run) {
  return busy.count < kRebuildsInFlight && busy.work == kOpcodeRebuildRow && !run.background_failed &&
         dv_load_volatile(&raid_pool_used) == busy.count;
}

DRAVO_DEVICE inline bool background_start_units(int dg, std::uint8_t work, std::uint64_t first,
                                                std::uint64_t count, WarpRun& run, unsigned warp) {
  const int index = bitmap_alloc(raid_cmd_pool.used_bits, kRaidCmds, run.hint);
  if (index == kNoFreeEntry) return false;
  dv_atomic_add(&raid_pool_used, 1u);
  RaidCmd& cmd = cmd_at(static_cast<std::uint32_t>(index));
  cmd.dg = static_cast<std::uint16_t>(dg);
  cmd.qid = 0;
  cmd.cid = 0;
  cmd.opcode = work;
  cmd.flags = kCmdSilent;
  cmd.locked = 0;
  cmd.owner = static_cast<std::uint16_t>(warp);
  cmd.status = kStatusSuccess;
  cmd.slba = cmd.prp1 = cmd.prp2 = 0;
  cmd.blocks = 0;
  cmd.first_job = kNone;
  cmd.jobs = 0;
  cmd.unit = first;
  cmd.row_first = background_unit_row(slot_runs[dg], first);
  cmd.row_last = cmd.row_first + count - 1;
  cmd.state = kCmdPlan;
  cmd.next = run.cmd_head;
  run.cmd_head = static_cast<std::uint32_t>(index);
  return true;
}

// The background warp's step of a pass: the next unit of the first group with
// work left. A group whose work is complete stays published (progress equal to
// total) until the host answers with new slots. A check goes on only once the
// host has taken the events of its last row.
DRAVO_DEVICE inline bool background_step(WarpRun& run, unsigned warp, std::uint64_t now) {
  if (warp != kBackgroundWarp) return false;
  const BackgroundInFlight busy = background_in_flight(run);
  if (busy.count != 0 && !background_may_add(busy, run)) return false;
  if (busy.count == 0) {
    if (run.resume_ns == kRowEnded) {
      const bool foreground = dv_load_volatile(&raid_pool_used) != 0;
      run.resume_ns = run.background_failed ? now + kBackgroundRetryNs
                      : foreground          ? now + background_pause_ns(slot_runs[run.background_dg])
                                            : 0;
      run.background_failed = 0;
    }
    if (now < run.resume_ns) return false;
  }
  int finished = -1;
  for (int dg = 0; dg < kIpcDgSlots; ++dg) {
    if (busy.count != 0 && dg != busy.dg) continue;
    const SlotRun& slot = slot_runs[dg];
    const std::uint8_t work = background_mode(slot) ? background_work(slot) : 0;
    if (work == 0) continue;
    if (busy.count != 0 && work != busy.work) return false;
    const std::uint64_t next = background_next_unit(slot, work);
    if (next >= background_units(slot, work)) {
      if (finished < 0) finished = dg;
      continue;
    }
    // The page shows the cursor, never the start of a command joining others in flight.
    const std::uint64_t first = busy.count != 0 && busy.end > next ? busy.end : next;
    if (first >= background_units(slot, work)) return false;
    publish_progress(dg, slot, work, next);
    if (work == kOpcodeCheckRow && !cc_list_free()) return false;
    const bool foreground = dv_load_volatile(&raid_pool_used) != busy.count;
    const std::uint64_t count = background_batch(slot, work, first, background_wanted_units(slot, work, foreground));
    if (!background_start_units(dg, work, first, count, run, warp)) return false;
    run.resume_ns = kRowEnded;  // the pause runs from the command's end
    run.background_dg = static_cast<std::uint32_t>(dg);
    return true;
  }
  if (busy.count != 0) return false;  // the work's last commands are still in flight
  if (finished >= 0) {
    const SlotRun& slot = slot_runs[finished];
    const std::uint8_t work = background_work(slot);
    publish_progress(finished, slot, work, background_units(slot, work));
  } else if (dv_load_volatile(&control_page()->progress_dg) != -1) {
    store_volatile(&control_page()->progress_dg, std::int16_t{-1});
    store_volatile(&control_page()->rebuild_slot_count, 0);
  }
  return false;
}
