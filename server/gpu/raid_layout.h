// Where a drive group's 4 KiB blocks live on its members, per RAID mode.
//
// Every mode stripes one 4 KiB block per member per row. A group block sits in
// a row at a data column; each column has one copy (RAID0, RAID5, RAID6), a copy
// on every member (RAID1) or a primary and a mirror (RAID10). RAID5 and RAID6
// rotate the parity backwards one member per row with the data starting right
// after it (left-symmetric), so sequential I/O spreads over every member.
//
//   RaidGeometry g{kRaid5, 4, total};
//   BlockPlace at = raid_block_place(g, block);
//   int member = raid_copy_member(g, at.row, at.column, 0);
//   std::uint64_t lba = raid_copy_member_block(g, at.row, 0) << (12 - lba_shift);
//
// Pure functions, usable on the host and in kernels.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

// DriveGroupMode values.
enum RaidMode : std::uint16_t {
  kRaid0 = 1,
  kRaid1 = 2,
  kRaid10 = 3,
  kRaid5 = 4,
  kRaid6 = 5,
};

inline constexpr int kRaidMaxMembers = 32;
inline constexpr int kRaidMaxParity = 2;

struct RaidGeometry {
  std::uint16_t mode;
  std::uint16_t members;        // n
  std::uint64_t total_blocks;   // group size in 4 KiB blocks
};

struct BlockPlace {
  std::uint64_t row;
  std::uint32_t column;  // data column within the row
};

DRAVO_HOST_DEVICE inline bool raid_geometry_valid(const RaidGeometry& g) {
  const int n = g.members;
  if (n > kRaidMaxMembers) return false;
  switch (g.mode) {
    case kRaid0: return n >= 1;
    case kRaid1: return n >= 2;
    case kRaid10: return n >= 2 && n % 2 == 0;
    case kRaid5: return n >= 3;
    case kRaid6: return n >= 4;
    default: return false;
  }
}

DRAVO_HOST_DEVICE inline int raid_parity_count(std::uint16_t mode) {
  return mode == kRaid5 ? 1 : mode == kRaid6 ? 2 : 0;
}

// Data columns of a row (d).
DRAVO_HOST_DEVICE inline int raid_data_columns(const RaidGeometry& g) {
  return g.mode == kRaid1 ? 1 : g.members - raid_parity_count(g.mode);
}

// Copies of each data column.
DRAVO_HOST_DEVICE inline int raid_copies(const RaidGeometry& g) {
  return g.mode == kRaid1 ? g.members : g.mode == kRaid10 ? 2 : 1;
}

// Rows the group holds; RAID10 rows fill the first half of each member.
DRAVO_HOST_DEVICE inline std::uint64_t raid_row_count(const RaidGeometry& g) {
  return g.total_blocks / static_cast<std::uint64_t>(raid_data_columns(g));
}

// Blocks the layout can address: whole rows only.
DRAVO_HOST_DEVICE inline std::uint64_t raid_usable_blocks(const RaidGeometry& g) {
  return raid_row_count(g) * static_cast<std::uint64_t>(raid_data_columns(g));
}

DRAVO_HOST_DEVICE inline BlockPlace raid_block_place(const RaidGeometry& g, std::uint64_t block) {
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  return BlockPlace{block / d, static_cast<std::uint32_t>(block % d)};
}

inline constexpr int kNoMember = -1;

// Member holding P (RAID5, RAID6), kNoMember for the other modes.
DRAVO_HOST_DEVICE inline int raid_p_member(const RaidGeometry& g, std::uint64_t row) {
  if (raid_parity_count(g.mode) == 0) return kNoMember;
  return g.members - 1 - static_cast<int>(row % g.members);
}

// Member holding Q (RAID6), kNoMember for the other modes.
DRAVO_HOST_DEVICE inline int raid_q_member(const RaidGeometry& g, std::uint64_t row) {
  if (g.mode != kRaid6) return kNoMember;
  return (raid_p_member(g, row) + 1) % g.members;
}

// Member holding copy `copy` of data column `column` in `row`.
DRAVO_HOST_DEVICE inline int raid_copy_member(const RaidGeometry& g, std::uint64_t row, int column,
                                              int copy) {
  switch (g.mode) {
    case kRaid1: return copy;
    case kRaid10: return copy == 0 ? column : g.members - 1 - column;
    case kRaid5:
    case kRaid6:
      return (raid_p_member(g, row) + raid_parity_count(g.mode) + column) % g.members;
    default: return column;
  }
}

// Member block of copy `copy` in `row`: the row itself, except the RAID10 mirror
// half behind the primary rows.
DRAVO_HOST_DEVICE inline std::uint64_t raid_copy_member_block(const RaidGeometry& g,
                                                             std::uint64_t row, int copy) {
  return g.mode == kRaid10 && copy == 1 ? raid_row_count(g) + row : row;
}

// The data column a member holds in `row` (its primary copy for RAID10), or -1
// when the member holds parity there. RAID1: column 0 on every member.
DRAVO_HOST_DEVICE inline int raid_member_column(const RaidGeometry& g, std::uint64_t row,
                                                int member) {
  switch (g.mode) {
    case kRaid1: return 0;
    case kRaid5:
    case kRaid6: {
      const int pc = raid_parity_count(g.mode);
      const int offset = (member - raid_p_member(g, row) + g.members) % g.members;
      return offset < pc ? -1 : offset - pc;
    }
    default: return member;
  }
}
