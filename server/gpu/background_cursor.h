// The cursors of background work (the members' rebuild rows, the group's
// synchronisation row) and the progress the control page shows (README, section 9).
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

inline constexpr std::uint8_t kOpcodeRebuildRow = 0xC0;  // internal command: rebuild one row
inline constexpr std::uint8_t kOpcodeSyncRow = 0xC1;     // internal command: parity of one row anew

// What the group's background work does: rebuild while members rebuild, else
// synchronise while its parity is untrusted from some row on; 0 for nothing.
DRAVO_DEVICE inline std::uint8_t background_work(const SlotRun& slot) {
  if (slot.rebuilding & slot.usable & ~dv_load_volatile(&slot.down)) return kOpcodeRebuildRow;
  if (dv_load_volatile(&slot.unsynced_row) != ~0ull) return kOpcodeSyncRow;
  return 0;
}

// The row the work goes on with; the row count once it is complete. A rebuild
// goes on with the lowest cursor of its rebuilding members in service.
DRAVO_DEVICE inline std::uint64_t background_next_row(const SlotRun& slot, std::uint8_t work) {
  std::uint64_t next = raid_row_count(slot.geometry);
  if (work == kOpcodeSyncRow) {
    const std::uint64_t synced = dv_load_volatile(&slot.unsynced_row);
    return synced < next ? synced : next;
  }
  for (int m = 0; m < slot.geometry.members; ++m) {
    if (!(slot.rebuilding >> m & 1) || !member_in_service(slot, m)) continue;
    const std::uint64_t cursor = dv_load_volatile(&rebuild_rows[slot.instance[m]]);
    if (cursor < next) next = cursor;
  }
  return next;
}

// Progress in per-member sectors (a member block of a parity row is 8 of them);
// the rebuild list names the members a rebuild writes.
DRAVO_DEVICE inline void publish_progress(int dg, const SlotRun& slot, std::uint8_t work, std::uint64_t next_row) {
  IPCPage& page = *control_page();
  std::int32_t count = 0;
  for (int m = 0; m < slot.geometry.members && work == kOpcodeRebuildRow; ++m) {
    if ((slot.rebuilding >> m & 1) && member_in_service(slot, m)) page.rebuild_slots[count++] = slot.instance[m];
  }
  store_volatile(&page.rebuild_slot_count, count);
  store_volatile(&page.progress_end, raid_row_count(slot.geometry) * 8);
  store_volatile(&page.progress_pos, next_row * 8);
  store_volatile(&page.progress_dg, static_cast<std::int16_t>(dg));
}

// A row done: the cursors it moves (the rebuilt members', or the group's
// synchronisation row) pass it before the row's lock is given back, so foreground
// I/O planned after it sees the row as done.
DRAVO_DEVICE inline void background_row_done(const RaidCmd& cmd, SlotRun& slot, std::uint16_t status) {
  if (status != kStatusSuccess) return;
  const std::uint64_t row = cmd.row_first;
  if (cmd.opcode == kOpcodeSyncRow) {
    if (dv_load_volatile(&slot.unsynced_row) == row) store_volatile(&slot.unsynced_row, row + 1);
  }
  for (int m = 0; m < slot.geometry.members && cmd.opcode == kOpcodeRebuildRow; ++m) {
    if (!(slot.rebuilding >> m & 1)) continue;
    std::uint64_t* cursor = &rebuild_rows[slot.instance[m]];
    if (dv_load_volatile(cursor) == row) store_volatile(cursor, row + 1);
  }
  dv_fence_device();
  publish_progress(cmd.dg, slot, cmd.opcode, background_next_row(slot, cmd.opcode));
}
