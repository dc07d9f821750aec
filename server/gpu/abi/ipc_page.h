// IPCPage: the 4096-byte control page shared by the host and the running GPU
// kernels, the first page of the host DMA memory.
//
// The host publishes which drive groups the kernels serve (the drive-group
// slots), the configuration version it wants running and each drive instance's
// state and rebuild position; the kernels publish failures they find, progress,
// heartbeats, DMA error counts and a fatal-error flag. Fields the GPU writes are
// naturally aligned words the host reads with fresh (volatile) loads. Host
// writers hold the service mutex or, in the GPU thread, the GPU mutex; the
// current slots and the running version change only while the kernels are stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/gpu/abi/launch_shape.h"

inline constexpr int kIpcDgSlots = 4;         // slot index = drive-group id
inline constexpr int kIpcDriveInstances = 32; // index = the drive's PD slot
inline constexpr int kIpcDgMembers = 32;
inline constexpr int kIpcPrimaryHeartbeats = kMaxPrimaryWarps;  // block * 12 + warp
inline constexpr int kIpcSecondaryHeartbeats = kSecondaryWarps;  // block * 32 + warp
// Positions in the page (sync, rebuild, progress) count 512-byte sectors of 4 KiB blocks.
inline constexpr std::uint64_t kIpcSectorsPerBlock = 8;

// One member of a drive-group slot.
struct IpcDgMember {
  std::uint8_t instance;     // the member's PD slot
  std::uint8_t state;        // DriveInstanceState
  std::uint8_t type_flags;   // PhysicalDriveType | 0x40 force-kernel-memory | 0x80 media
  std::uint8_t lba_qlen;     // LBA shift << 4 | low 4 bits of the queue length value
  std::uint32_t io_param;    // the drive's I/O parameter
};
static_assert(sizeof(IpcDgMember) == 8);

inline constexpr std::uint8_t kIpcMemberForceKmem = 0x40;
inline constexpr std::uint8_t kIpcMemberMedia = 0x80;

// What the kernels serve of one drive group; the same layout in the current
// and the pending table.
struct IpcDgSlot {
  std::uint16_t raid_mode;       // DriveGroupMode
  std::uint16_t state;           // DriveGroupState
  std::uint8_t member_count;     // 0: inactive, the kernels do not serve the group
  std::uint8_t cc_policy;        // CCPolicy while a consistency check runs, else 0
  std::uint8_t flags;            // bit 0: read-only
  std::uint8_t zero_init;        // 1 with DGF_ZERO_INIT
  std::uint8_t rebuild_speed;    // RebuildSpeed; 16 while zero-initialising
  std::uint8_t reserved[7];
  std::uint64_t total_blocks;    // 4 KiB blocks
  std::uint64_t sync_pos;        // or the running consistency check's position
  IpcDgMember members[kIpcDgMembers];
};
static_assert(sizeof(IpcDgSlot) == 288);
static_assert(offsetof(IpcDgSlot, member_count) == 4);
static_assert(offsetof(IpcDgSlot, cc_policy) == 5);
static_assert(offsetof(IpcDgSlot, flags) == 6);
static_assert(offsetof(IpcDgSlot, zero_init) == 7);
static_assert(offsetof(IpcDgSlot, rebuild_speed) == 8);
static_assert(offsetof(IpcDgSlot, total_blocks) == 16);
static_assert(offsetof(IpcDgSlot, sync_pos) == 24);
static_assert(offsetof(IpcDgSlot, members) == 32);

inline constexpr std::uint8_t kIpcDgReadOnly = 0x01;

struct IPCPage {
  std::uint64_t pending_work;
  IpcDgSlot current_dg_slots[kIpcDgSlots];
  IpcDgSlot pending_dg_slots[kIpcDgSlots];
  std::uint64_t wanted_version;              // each GPU kick adds 1
  std::uint64_t running_version;             // set to wanted just before a launch
  std::int32_t pd_slot_state[kIpcDriveInstances];  // the GPU writes kPdStateFailed or kPdStateMissing
  std::int64_t rebuild_pos[kIpcDriveInstances];    // -1 for none
  std::uint8_t rebuild_slots[kIpcDriveInstances];  // instances being rebuilt
  std::uint64_t progress_pos;                // equals progress_end when complete
  std::uint64_t progress_end;
  std::int16_t progress_dg;                  // drive group in progress, -1 for none
  std::uint16_t cc_events_pending;           // nonzero: consistency-check events to fetch
  std::int32_t rebuild_slot_count;
  std::int32_t primary_heartbeats[kIpcPrimaryHeartbeats];    // GPU writes 0: alive
  std::int32_t secondary_heartbeats[kIpcSecondaryHeartbeats];
  std::uint8_t primary_block_flags[3];
  std::uint8_t secondary_warp_flags[96];
  std::uint8_t reserved0;
  std::uint32_t primary_block_count;
  std::int32_t dma_error_counts[kIpcDriveInstances];
  std::int32_t gpu_error;                    // nonzero after a fatal error in the kernels
  std::uint8_t gpu_halted;                   // stop flag: 1 once the diagnostic report is taken
  std::uint8_t reserved1[563];
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, current_dg_slots) == 8);
static_assert(offsetof(IPCPage, pending_dg_slots) == 1160);
static_assert(offsetof(IPCPage, wanted_version) == 2312);
static_assert(offsetof(IPCPage, running_version) == 2320);
static_assert(offsetof(IPCPage, pd_slot_state) == 2328);
static_assert(offsetof(IPCPage, rebuild_pos) == 2456);
static_assert(offsetof(IPCPage, rebuild_slots) == 2712);
static_assert(offsetof(IPCPage, progress_pos) == 2744);
static_assert(offsetof(IPCPage, progress_end) == 2752);
static_assert(offsetof(IPCPage, progress_dg) == 2760);
static_assert(offsetof(IPCPage, cc_events_pending) == 2762);
static_assert(offsetof(IPCPage, rebuild_slot_count) == 2764);
static_assert(offsetof(IPCPage, primary_heartbeats) == 2768);
static_assert(offsetof(IPCPage, secondary_heartbeats) == 2912);
static_assert(offsetof(IPCPage, primary_block_flags) == 3296);
static_assert(offsetof(IPCPage, secondary_warp_flags) == 3299);
static_assert(offsetof(IPCPage, primary_block_count) == 3396);
static_assert(offsetof(IPCPage, dma_error_counts) == 3400);
static_assert(offsetof(IPCPage, gpu_error) == 3528);
static_assert(offsetof(IPCPage, gpu_halted) == 3532);
