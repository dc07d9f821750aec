// The GPU module's device globals and the records they hold.
//
// Host-visible globals keep the names and sizes the host copies by; their
// content layout is the module's own except where the host writes it. Internal
// globals hold the run state of every queue, command and lock, so a relaunch
// of the kernels finds everything where the last launch left it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/gpu/abi/ipc_page.h"
#include "server/gpu/abi/launch_shape.h"
#include "server/gpu/device_model.h"
#include "server/gpu/gf256.h"
#include "server/gpu/gpu_interface.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/warp_ops.h"

// ---- Limits.
inline constexpr std::uint32_t kCpuQueueEntries = 1024;   // 64 KiB / 64, 16 KiB / 16
inline constexpr std::uint32_t kMemberQueueMaxEntries = 512;  // 32 KiB / 64
inline constexpr std::uint32_t kMaxCommandBlocks = 256;
// Member blocks one member command carries: 32 x 4 KiB, the smallest maximum transfer the host
// accepts of a drive; a longer command is refused by a drive that takes no more.
inline constexpr std::uint32_t kMaxMergedOps = 32;
inline constexpr std::uint32_t kMaxDsmRanges = 256;
inline constexpr std::uint64_t kMemberTimeoutNs = 10'000'000'000ull;
inline constexpr std::uint64_t kHeartbeatNs = 100'000'000ull;
inline constexpr std::uint64_t kTimeoutTickNs = 1'000'000ull;  // time-outs are checked this often

inline constexpr int kRaidCmds = 4096;
inline constexpr int kParityJobs = 32768;
inline constexpr int kMaxGpuPages = 65536;
inline constexpr int kRowLockWords = 8192;  // per drive group
inline constexpr std::uint32_t kRowLockWriter = 0x80000000u;

// ---- NVMe command set as the queues carry it.
inline constexpr std::uint8_t kNvmeFlush = 0x00;
inline constexpr std::uint8_t kNvmeWrite = 0x01;
inline constexpr std::uint8_t kNvmeRead = 0x02;
inline constexpr std::uint8_t kNvmeDsm = 0x09;
inline constexpr std::uint32_t kNvmeDsmDeallocate = 0x4;

enum NvmeStatusCode : std::uint16_t {
  kStatusSuccess = 0x000,
  kStatusInvalidOpcode = 0x001,
  kStatusInvalidField = 0x002,
  kStatusInternalError = 0x006,
  kStatusPrpOffsetInvalid = 0x013,
  kStatusWriteProtected = 0x020,
  kStatusLbaOutOfRange = 0x080,
  kStatusNamespaceNotReady = 0x082,
  kStatusWriteFault = 0x280,
  kStatusUnrecoveredRead = 0x281,
};

// Status type 2: media and data integrity errors; a read failing so is local to its blocks.
DRAVO_HOST_DEVICE inline bool nvme_status_is_media(std::uint16_t status) {
  return (status >> 8) == 2;
}

struct NvmeCommand {
  std::uint8_t opcode;
  std::uint8_t flags;
  std::uint16_t cid;
  std::uint32_t nsid;
  std::uint64_t reserved;
  std::uint64_t mptr;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint32_t cdw10;
  std::uint32_t cdw11;
  std::uint32_t cdw12;
  std::uint32_t cdw13;
  std::uint32_t cdw14;
  std::uint32_t cdw15;
};
static_assert(sizeof(NvmeCommand) == 64);
static_assert(offsetof(NvmeCommand, prp1) == 24);
static_assert(offsetof(NvmeCommand, cdw10) == 40);

struct NvmeCompletion {
  std::uint32_t result;
  std::uint32_t reserved;
  std::uint16_t sq_head;
  std::uint16_t sq_id;
  std::uint16_t cid;
  std::uint16_t status;  // bit 0 phase, bits 1 to 15 the status
};
static_assert(sizeof(NvmeCompletion) == 16);

struct NvmeDsmRange {
  std::uint32_t attributes;
  std::uint32_t blocks;
  std::uint64_t slba;
};
static_assert(sizeof(NvmeDsmRange) == 16);

// ---- Queue run state, one per NvmeQueuePair record.
// Byte 98 of the device copy of a record: 0xFF as the host writes it, kQueueTaken
// once the module has taken the (zeroed) rings over.
inline constexpr std::uint8_t kQueueTaken = 0x01;

struct QueueCursor {
  std::uint32_t lock;         // member queues: held by the submitting warp
  std::uint32_t sq_tail;      // member: next entry to write; CPU: next entry to fetch
  std::uint32_t sq_head;      // member: the controller's head, from its completions
  std::uint32_t cq_head;      // member: next completion to reap; CPU: next slot to post
  std::uint32_t cq_phase;     // phase tag of the entry at cq_head
  std::uint32_t outstanding;  // member: commands submitted, not yet reaped
  std::uint32_t depth;        // entries of both rings
  std::uint32_t next_cid;     // member: where the search for a free command id starts
};

// Command-id table entries of a member queue: 0 free, op reference + 1 in use,
// abandoned (timed out) with the page to release when the late completion comes.
inline constexpr std::uint32_t kCidAbandoned = 0x80000000u;

// ---- Commands, jobs and member ops.
enum RaidCmdState : std::uint32_t {
  kCmdFree = 0,
  kCmdPlan,       // rows not yet planned (waits for jobs and pages)
  kCmdLock,       // waits for its rows
  kCmdRun,        // jobs in progress
  kCmdComplete,   // post the completion
};

enum JobState : std::uint32_t {
  kJobPlan = 0,   // (re)plan the row's member ops
  kJobLock,       // reconstruction needs the row shared
  kJobRead,       // read ops in flight
  kJobCompute,    // parity or reconstruction due
  kJobWrite,      // write ops in flight
  kJobComputing,  // a warp that claimed the parity step runs it
  kJobComputed,   // parity step done; its owner moves it on
  kJobDone,
};

enum MemberOpAction : std::uint8_t {
  kOpNone = 0,
  kOpRead,
  kOpWrite,
  kOpFlush,
  kOpDsm,
};

inline constexpr std::uint8_t kOpReads = 0x1;   // the op reads in the read phase
inline constexpr std::uint8_t kOpWrites = 0x2;  // the op runs its action in the write phase

enum MemberOpState : std::uint8_t {
  kOpIdle = 0,
  kOpQueued,     // to submit
  kOpSubmitted,
  kOpDone,
};

// One member's part of a row: at most one 4 KiB block (or a flush, or a range list).
struct MemberOp {
  DvShared<std::uint8_t> state;  // MemberOpState
  std::uint8_t action;     // MemberOpAction of the write phase (write, flush, deallocate)
  std::uint8_t phase;      // the transfer under way: 0 the read, 1 the write-phase action
  std::uint8_t member;     // member index in the slot
  std::uint8_t instance;   // PD slot at plan time
  std::uint8_t queue;      // member queue it went to
  std::uint16_t cid;
  DvShared<std::uint16_t> status;  // NVMe status of the completion
  DvShared<std::uint8_t> timed_out;  // kOpTimedOut, kOpUnavailable
  std::uint8_t flags;      // kOpReads, kOpWrites
  std::uint32_t page;      // GPU pool page + 1, 0 none: old data, parity or scratch
  std::uint64_t member_lba;
  std::uint32_t nlb;       // 0-based blocks of the member's LBA size
  std::uint32_t column;    // mirror reads: the data column the op serves
  std::uint64_t host_phys; // the command's block this member reads into or writes from
  std::uint64_t host_gpu;
  std::uint64_t submit_ns;
  DvShared<std::uint32_t> list_page;  // GPU pool page + 1 of the PRP list of a merged command, 0 none
  DvShared<std::uint8_t> followers;  // ops of the next jobs that ride on this op's command
  DvShared<std::uint8_t> follower;  // 1: this op rides on an op of an earlier job
  std::uint8_t source;      // background mirror writes: the op slot whose page they write
  std::uint8_t reserved2[65];
};
static_assert(sizeof(MemberOp) == 128);

// Row roles in a job's block array: data columns 0..d-1, then P, then Q.
struct ParityJob {
  std::uint32_t cmd;         // owning RaidCmd
  std::uint32_t next;        // next job of the command, or ~0
  std::uint64_t row;
  DvShared<std::uint32_t> state;  // JobState
  std::uint32_t pending;     // ops in flight (the reapers count it down)
  std::uint16_t first_block; // index of the command's first block in this row
  std::uint8_t col_first;    // data columns the command touches
  std::uint8_t col_count;
  std::uint8_t kind;         // JobKind
  std::uint8_t shared_lock;  // 1 while it holds its row shared
  std::uint16_t status;
  std::uint32_t excluded;    // members not to use for this row (failed reads)
  std::uint32_t missing;     // members without the row's current content at plan time
  std::uint32_t written;     // mirror writes: columns written to at least one copy
  std::uint32_t mismatch;    // checks: op slots (mirrors) or parity blocks (bit 0 P, 1 Q) that differ
  std::uint8_t copy;         // RAID10 writes and deallocations: which half
  std::uint8_t beyond_parity;  // the parity step found more lost than the parity covers
  std::uint8_t op_slots;     // op slots the group's jobs use: ops[op_slots..] stay idle
  std::uint8_t reserved[13];
  MemberOp ops[kRaidMaxMembers];
};
static_assert(sizeof(ParityJob) == 4160);

enum JobKind : std::uint8_t {
  kJobDirectRead = 0,   // every column read straight into the buffer
  kJobReconstructRead,  // some column rebuilt from the row
  kJobFullWrite,
  kJobRmwWrite,
  kJobRcwWrite,
  kJobMirrorRead,
  kJobMirrorWrite,
  kJobStripeRead,       // RAID0
  kJobStripeWrite,
  kJobFlush,
  kJobDsm,
  kJobRebuildRow,       // background: rebuilds the members behind their cursor
  kJobZeroRow,          // background: zeros on every member of the row
  kJobMirrorCopy,       // background: one copy of each column written over the others
  kJobParityCheck,      // background: parity compared with the data (and repaired)
  kJobMirrorCheck,      // background: the copies of each column compared (and repaired)
};

struct RaidCmd {
  std::uint32_t state;       // RaidCmdState
  std::uint32_t next;        // owner warp's list, or ~0
  std::uint16_t dg;
  std::uint16_t qid;         // CPU queue 1..128
  std::uint16_t cid;
  std::uint8_t opcode;
  std::uint8_t locked;       // holds its rows exclusively
  std::uint16_t status;
  std::uint16_t owner;       // secondary warp
  std::uint32_t blocks;      // 1..256 (DSM: ranges)
  std::uint64_t slba;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint64_t row_first;   // rows the command spans
  std::uint64_t row_last;
  std::uint32_t first_job;   // ~0 none
  std::uint32_t jobs;
  std::uint32_t dsm_range;   // deallocation: next range of the list
  std::uint32_t flags;       // kCmdSilent, kCmdAborting
  std::uint64_t dsm_row;     // deallocation: next row of that range
  std::uint64_t unit;        // background: the row, or the member block of RAID10 rebuilds and zeroing
  std::uint8_t reserved[928];
};
static_assert(sizeof(RaidCmd) == 1024);

struct RaidCmdPool {
  std::uint32_t used_bits[kRaidCmds / 32];
  std::uint8_t reserved[0x4000 - kRaidCmds / 8];
  RaidCmd cmds[kRaidCmds];
};
static_assert(sizeof(RaidCmdPool) == kRaidCmdPoolBytes);

struct ParityJobPool {
  std::uint32_t capacity;
  std::uint32_t used;
  std::uint64_t reserved[2];
  ParityJob jobs[kParityJobs];
};
static_assert(sizeof(ParityJobPool) == kParityJobPoolBytes);

// ---- Per launch, derived from the current slots by gpu_prepare_run.
struct SlotRun {
  std::uint32_t active;
  std::uint32_t usable;       // member bit: may be read and written (rows below its cursor)
  std::uint32_t rebuilding;   // member bit: usable only below its rebuild cursor
  std::uint32_t down;         // member bit: failed in this launch
  std::uint32_t media;        // member bit: media member
  std::uint32_t read_only;
  std::uint32_t zero_init;    // synchronisation writes zeros to every member
  std::uint32_t rebuild_speed; // paces background rows against foreground I/O
  std::uint64_t unsynced_row; // rows from here on have untrusted parity (~0: none)
  std::uint64_t check_row;    // a consistency check goes on from this row (~0: none)
  std::uint32_t cc_policy;    // the check's policy: 1 stop on error, 2 auto-fix
  RaidGeometry geometry;
  std::uint8_t instance[kRaidMaxMembers];
  std::uint8_t lba_shift[kRaidMaxMembers];
  std::uint16_t depth[kRaidMaxMembers];
};

struct WarpRun {
  std::uint32_t cmd_head;     // commands this secondary warp owns
  std::uint32_t to_ring;      // instances whose queue this pass wrote to, doorbell not yet rung
  std::uint64_t heartbeat_ns;
  std::uint32_t hint;         // allocation search start
  std::uint32_t background_dg;  // background warp: the group of its last row
  std::uint32_t background_failed;  // background warp: its last row did not succeed
  std::uint64_t resume_ns;    // background warp: no background row starts before this
  std::uint64_t timeout_check_ns;  // the next pass from this time on checks member-op time-outs
  std::uint32_t timeout_tick;      // this pass checks them
};

// Jobs whose parity step a secondary warp's pass runs, published so that warps
// with none of their own may take some (compute_share.h). The rows of one merged
// member command: their writes go out while the next rows are computed.
inline constexpr std::uint32_t kComputeBatch = kMaxMergedOps;

struct ComputeBoard {
  std::uint32_t count;
  std::uint32_t jobs[kComputeBatch];
};

// ---- Internal globals (gpu_if.cu).
extern DRAVO_DEVICE Gf256Tables gf_tables;
extern DRAVO_DEVICE std::uint64_t ipc_page_gpu;   // device address of the control page
extern DRAVO_DEVICE std::uint32_t cpu_queue_count;
extern DRAVO_DEVICE std::uint32_t member_queue_count;  // queues per drive in use
extern DRAVO_DEVICE std::uint32_t primary_block_total;
extern DRAVO_DEVICE QueueCursor queue_cursors[kNvmeQueuePairRecords];
extern DRAVO_DEVICE std::uint32_t cid_tables[kPdQueuePairRecords][kMemberQueueMaxEntries];
extern DRAVO_DEVICE std::uint32_t job_bits[kParityJobs / 32];
extern DRAVO_DEVICE std::uint32_t page_bits[kMaxGpuPages / 32];
extern DRAVO_DEVICE std::uint32_t gpu_page_count;
extern DRAVO_DEVICE std::uint32_t row_locks[kIpcDgSlots][kRowLockWords];
extern DRAVO_DEVICE SlotRun slot_runs[kIpcDgSlots];
extern DRAVO_DEVICE std::uint64_t rebuild_rows[kIpcDriveInstances];  // rebuilt below this row
extern DRAVO_DEVICE std::uint32_t reported_instances;  // bit per instance: failure written
extern DRAVO_DEVICE WarpRun secondary_runs[kSecondaryWarps];
extern DRAVO_DEVICE WarpRun primary_runs[kMaxPrimaryWarps];
extern DRAVO_DEVICE std::uint16_t reap_list[kPdQueuePairRecords];  // member queue records
extern DRAVO_DEVICE std::uint32_t reap_count;
extern DRAVO_DEVICE ComputeBoard compute_boards[kSecondaryWarps];
extern DRAVO_DEVICE std::uint32_t compute_open[kSecondaryWarps / 32];  // bit per warp: board open
