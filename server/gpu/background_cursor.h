// The cursors of background work (the members' rebuild cursors, the group's
// synchronisation and check rows) and the progress the control page shows
// (README, section 9).
#pragma once

#include <cstdint>

#include "server/gpu/control_page.h"
#include "server/gpu/module_state.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/warp_ops.h"

inline constexpr unsigned kBackgroundWarp = kSecondaryWarps - 1;  // drives all background work

DRAVO_DEVICE inline bool member_in_service(const SlotRun& slot, int m) {
  const std::uint32_t bit = 1u << m;
  return (slot.usable & bit) && !(dv_load_volatile(&slot.down) & bit);
}

inline constexpr std::uint8_t kOpcodeRebuildRow = 0xC0;  // internal command: rebuild one unit
inline constexpr std::uint8_t kOpcodeSyncRow = 0xC1;     // internal command: redundancy of one unit anew
inline constexpr std::uint8_t kOpcodeCheckRow = 0xC2;    // internal command: check one row

inline constexpr std::uint32_t kCcPolicyAutoFix = 2;  // any other non-zero policy stops on error

// What the group's background work does: rebuild while members rebuild, else
// synchronise while its redundancy is untrusted from some unit on, else check
// while a consistency check runs; 0 for nothing.
DRAVO_DEVICE inline std::uint8_t background_work(const SlotRun& slot) {
  if (slot.rebuilding & slot.usable & ~dv_load_volatile(&slot.down)) return kOpcodeRebuildRow;
  if (dv_load_volatile(&slot.unsynced_row) != ~0ull) return kOpcodeSyncRow;
  if (slot.cc_policy != 0) return kOpcodeCheckRow;
  return 0;
}

// The units the work runs over: rows, except that a RAID10 rebuild or zeroing
// runs over member blocks, both halves of a member.
DRAVO_DEVICE inline bool background_by_member_block(const SlotRun& slot, std::uint8_t work) {
  return slot.geometry.mode == kRaid10 &&
         (work == kOpcodeRebuildRow || (work == kOpcodeSyncRow && slot.zero_init));
}

DRAVO_DEVICE inline std::uint64_t background_units(const SlotRun& slot, std::uint8_t work) {
  const std::uint64_t rows = raid_row_count(slot.geometry);
  return background_by_member_block(slot, work) ? 2 * rows : rows;
}

// How many units from `first` one command takes: up to `wanted`, within the
// work and within one run of rows (RAID10 member blocks: one half).
DRAVO_DEVICE inline std::uint64_t background_batch(const SlotRun& slot, std::uint8_t work, std::uint64_t first,
                                                   std::uint64_t wanted) {
  const std::uint64_t rows = raid_row_count(slot.geometry);
  const std::uint64_t in_run = rows - (first >= rows ? first - rows : first);
  const std::uint64_t left = background_units(slot, work) - first;
  const std::uint64_t most = in_run < left ? in_run : left;
  return wanted < most ? wanted : most;
}

// The row a unit lies in, whose lock the work takes.
DRAVO_DEVICE inline std::uint64_t background_unit_row(const SlotRun& slot, std::uint64_t unit) {
  const std::uint64_t rows = raid_row_count(slot.geometry);
  return unit >= rows ? unit - rows : unit;
}

// The unit the work goes on with; the unit count once it is complete. A rebuild
// goes on with the lowest cursor of its rebuilding members in service.
DRAVO_DEVICE inline std::uint64_t background_next_unit(const SlotRun& slot, std::uint8_t work) {
  const std::uint64_t units = background_units(slot, work);
  if (work != kOpcodeRebuildRow) {
    const std::uint64_t cursor =
        work == kOpcodeSyncRow ? dv_load_volatile(&slot.unsynced_row) : dv_load_volatile(&slot.check_row);
    return cursor < units ? cursor : units;
  }
  std::uint64_t next = units;
  for (int m = 0; m < slot.geometry.members; ++m) {
    if (!(slot.rebuilding >> m & 1) || !member_in_service(slot, m)) continue;
    const std::uint64_t cursor = dv_load_volatile(&rebuild_rows[slot.instance[m]]);
    if (cursor < next) next = cursor;
  }
  return next;
}

// Progress in per-member sectors (a unit is a member block of kIpcSectorsPerBlock); the
// rebuild list names the members a rebuild writes.
DRAVO_DEVICE inline void publish_progress(int dg, const SlotRun& slot, std::uint8_t work, std::uint64_t next_unit) {
  IPCPage& page = *control_page();
  std::int32_t count = 0;
  for (int m = 0; m < slot.geometry.members && work == kOpcodeRebuildRow; ++m) {
    if ((slot.rebuilding >> m & 1) && member_in_service(slot, m))
      store_volatile(&page.rebuild_slots[count++], slot.instance[m]);
  }
  store_volatile(&page.rebuild_slot_count, count);
  store_volatile(&page.progress_end, background_units(slot, work) * kIpcSectorsPerBlock);
  store_volatile(&page.progress_pos, next_unit * kIpcSectorsPerBlock);
  store_volatile(&page.progress_dg, static_cast<std::int16_t>(dg));
}

// A cursor inside the command's units [cmd.unit, done) moves to `done`.
DRAVO_DEVICE inline void cursor_pass(std::uint64_t* cursor, std::uint64_t first, std::uint64_t done) {
  const std::uint64_t at = dv_load_volatile(cursor);
  if (at >= first && at < done) store_volatile(cursor, done);
}

// The units done, from the command's first up to `done`: the cursors they move
// (the rebuilt members', or the group's synchronisation or check row) pass them
// before the rows' lock is given back, so foreground I/O planned after it sees
// them as done.
DRAVO_DEVICE inline void background_units_done(const RaidCmd& cmd, SlotRun& slot, std::uint64_t done) {
  if (cmd.opcode == kOpcodeSyncRow) cursor_pass(&slot.unsynced_row, cmd.unit, done);
  if (cmd.opcode == kOpcodeCheckRow) cursor_pass(&slot.check_row, cmd.unit, done);
  for (int m = 0; m < slot.geometry.members && cmd.opcode == kOpcodeRebuildRow; ++m) {
    if (slot.rebuilding >> m & 1) cursor_pass(&rebuild_rows[slot.instance[m]], cmd.unit, done);
  }
  dv_fence_device();
  publish_progress(cmd.dg, slot, cmd.opcode, background_next_unit(slot, cmd.opcode));
}
