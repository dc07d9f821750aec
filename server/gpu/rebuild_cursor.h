// The rebuild cursors of the members in rebuild state and the progress the
// control page shows for them (README, section 9).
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

// The row the group's rebuild goes on with: the lowest cursor of its rebuilding
// members in service; the row count when every one is done.
DRAVO_DEVICE inline std::uint64_t rebuild_next_row(const SlotRun& slot) {
  std::uint64_t next = raid_row_count(slot.geometry);
  for (int m = 0; m < slot.geometry.members; ++m) {
    if (!(slot.rebuilding >> m & 1) || !member_in_service(slot, m)) continue;
    const std::uint64_t cursor = dv_load_volatile(&rebuild_rows[slot.instance[m]]);
    if (cursor < next) next = cursor;
  }
  return next;
}

// Progress in per-member sectors (a member block of a parity row is 8 of them).
DRAVO_DEVICE inline void publish_rebuild(int dg, const SlotRun& slot, std::uint64_t next_row) {
  IPCPage& page = *control_page();
  std::int32_t count = 0;
  for (int m = 0; m < slot.geometry.members; ++m) {
    if ((slot.rebuilding >> m & 1) && member_in_service(slot, m)) page.rebuild_slots[count++] = slot.instance[m];
  }
  store_volatile(&page.rebuild_slot_count, count);
  store_volatile(&page.progress_end, raid_row_count(slot.geometry) * 8);
  store_volatile(&page.progress_pos, next_row * 8);
  store_volatile(&page.progress_dg, static_cast<std::int16_t>(dg));
}

// A row done: the cursors of the members it rebuilt move past it, before the
// row's lock is given back, so foreground I/O planned after it uses them.
DRAVO_DEVICE inline void rebuild_row_done(const RaidCmd& cmd, const SlotRun& slot, std::uint16_t status) {
  if (status != kStatusSuccess) return;
  for (int m = 0; m < slot.geometry.members; ++m) {
    if (!(slot.rebuilding >> m & 1)) continue;
    std::uint64_t* cursor = &rebuild_rows[slot.instance[m]];
    if (dv_load_volatile(cursor) == cmd.row_first) store_volatile(cursor, cmd.row_first + 1);
  }
  dv_fence_device();
  publish_rebuild(cmd.dg, slot, rebuild_next_row(slot));
}
