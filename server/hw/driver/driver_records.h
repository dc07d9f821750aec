// Request and reply records of the storage driver's private commands.
//
// Little-endian, exact widths, passed as raw bytes at the payload position of the
// DriverRequest frame. A record the server builds is value-initialised, so every
// reserved byte and every unused table entry reaches the driver as 0. Texts are
// NUL-padded unless a field says space-padded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/gpu/abi/dma_pool.h"

#pragma pack(push, 1)

// The DriverRequest frame every command travels in: this header, the payload,
// then a 4-byte trailer of 0.
struct DriverRequestHeader {
  std::uint32_t total_length;    // the whole frame: header, payload and trailer
  std::uint32_t command;
  std::uint32_t payload_length;
};
static_assert(sizeof(DriverRequestHeader) == 12);
inline constexpr std::uint32_t kDriverRequestTrailerBytes = 4;
inline constexpr std::uint32_t kDriverRequestOverhead =
    sizeof(DriverRequestHeader) + kDriverRequestTrailerBytes;

// Reply of IOCTL_PREALLOC_MEM_GET: physical addresses of buffers the driver
// allocated for the server, consumed in the order of the index constants below.
struct PreallocMemTable {
  static constexpr int kEntries = 5480;
  static constexpr int kControlPage = 0;        // 1 page of 4 KiB
  static constexpr int kDgSubmissionRings = 1;  // 512 rings of 64 KiB
  static constexpr int kDgCompletionRings = 513;    // 512 rings of 16 KiB
  static constexpr int kPdSubmissionRings = 1025;   // 2080 rings of 32 KiB
  static constexpr int kPdCompletionRings = 3105;   // 2080 rings of 8 KiB
  static constexpr int kPages = 5185;               // 36 pages of 4 KiB
  static constexpr int kUsedEntries = 5221;
  std::uint64_t paddr[kEntries];
};
static_assert(sizeof(PreallocMemTable) == 43840);

struct MemMapRequest {
  std::uint64_t paddr;
  std::uint64_t vaddr;   // 0 in a map request, filled by the driver; the mapping in an unmap
  std::uint64_t length;
};
static_assert(sizeof(MemMapRequest) == 24);

// Sent with the NQN filled in, returned with the controller's facts.
struct PciNvmeInfo {
  std::uint64_t bar0_paddr;          // register block; doorbell page at + 4096
  std::uint64_t reserved0;
  std::uint64_t capacity_sectors;    // 512-byte sectors; 0 fails the query
  std::uint32_t pd_slot;
  std::int32_t io_queue_count;
  std::uint16_t doorbell_stride;     // bytes
  std::uint16_t force_dblfwd;        // nonzero: the driver forces doorbell forwarding
  std::uint16_t queue_len;
  std::uint16_t mdts_pages;
  std::uint16_t lba_shift;
  std::uint16_t mpsmin;
  std::uint8_t reserved1[32];
  char nqn[223];                     // in: NUL-terminated, at most 222 characters
  char model[40];
  char serial[20];
  std::uint8_t reserved2[9];
  std::uint32_t timeout_ms;
  std::uint32_t io_param;            // handed to the drive group's GPU record
  std::uint64_t reserved3;
};
static_assert(sizeof(PciNvmeInfo) == 384);
static_assert(offsetof(PciNvmeInfo, pd_slot) == 24);
static_assert(offsetof(PciNvmeInfo, doorbell_stride) == 32);
static_assert(offsetof(PciNvmeInfo, mpsmin) == 42);
static_assert(offsetof(PciNvmeInfo, nqn) == 76);
static_assert(offsetof(PciNvmeInfo, model) == 299);
static_assert(offsetof(PciNvmeInfo, serial) == 339);
static_assert(offsetof(PciNvmeInfo, timeout_ms) == 368);
static_assert(offsetof(PciNvmeInfo, io_param) == 372);

// SCSI, NVMe-oF and generic block-device drives.
struct BlkCreateRequest {
  std::uint32_t pd_slot;           // out
  std::uint32_t io_queue_count;    // in: 65
  char path[256];                  // the caller's disk path; sent empty
  char16_t pdo_name[256];          // the disk's physical device object name
};
static_assert(sizeof(BlkCreateRequest) == 776);
static_assert(offsetof(BlkCreateRequest, path) == 8);
static_assert(offsetof(BlkCreateRequest, pdo_name) == 264);

struct DgCreateRequest {
  std::uint32_t dg_id;
  std::uint32_t reserved0;
  std::uint64_t size_blocks;       // 4 KiB blocks
  std::uint8_t parity_count;       // 1 RAID5, 2 RAID6, else 0
  std::uint8_t member_count;
  std::uint16_t reserved1;
  std::uint32_t state_code;        // DGStateCode
  std::uint32_t raid_mode;         // DriveGroupMode
  std::uint32_t members[32];       // (PD slot << 16) | PD state
  std::uint32_t reserved2;
};
static_assert(sizeof(DgCreateRequest) == 160);
static_assert(offsetof(DgCreateRequest, size_blocks) == 8);
static_assert(offsetof(DgCreateRequest, state_code) == 20);
static_assert(offsetof(DgCreateRequest, members) == 28);

struct DgResumeRequest {
  std::uint32_t dg_id;
  std::uint32_t state_code;        // DGStateCode
  std::uint32_t read_only;         // 1 with DGF_READONLY
  std::uint32_t members[32];       // as in DgCreateRequest; no count
};
static_assert(sizeof(DgResumeRequest) == 140);

struct VdCreateRequest {
  std::uint64_t offset_blocks;     // within the drive group, 4 KiB blocks
  std::uint64_t size_blocks;
  std::uint32_t dg_id;
  std::uint32_t vd_id;
  std::uint32_t dg_ready;          // 1 when the group is optimal, init or resync
  std::uint32_t transfer_limit;
  std::uint32_t data_drives_minus_one;  // RAID5 and RAID6, else 0
  std::uint8_t reserved0[32];
  char nqn[223];
  char model[40];                  // space-padded
  char serial[20];                 // space-padded
  char firmware[8];                // space-padded
  std::uint8_t nguid[16];
  std::uint8_t eui64[8];
  std::uint8_t transfer_shift;     // 5 to 9
  std::uint8_t redundant;          // 1 unless RAID0
  std::uint8_t zero;
  std::uint8_t no_forcekmem;       // 1 when no member has force-kernel-memory
  std::uint8_t reserved1[5];
};
static_assert(sizeof(VdCreateRequest) == 392);
static_assert(offsetof(VdCreateRequest, nqn) == 68);
static_assert(offsetof(VdCreateRequest, model) == 291);
static_assert(offsetof(VdCreateRequest, serial) == 331);
static_assert(offsetof(VdCreateRequest, firmware) == 351);
static_assert(offsetof(VdCreateRequest, nguid) == 359);
static_assert(offsetof(VdCreateRequest, eui64) == 375);
static_assert(offsetof(VdCreateRequest, transfer_shift) == 383);
static_assert(offsetof(VdCreateRequest, no_forcekmem) == 386);

struct DblfwSetupRequest {
  std::uint32_t pd_slot;
  std::uint32_t io_queue_count;
  std::uint32_t dg_id;
};
static_assert(sizeof(DblfwSetupRequest) == 12);

// Header of IOCTL_PCI_INTERNAL_IO; a write carries its data behind it.
struct PciInternalIoRequest {
  static constexpr std::uint32_t kRead = 0;
  static constexpr std::uint32_t kWrite = 1;
  static constexpr std::uint32_t kFlush = 2;
  std::uint32_t pd_id;
  std::uint32_t pd_slot;
  std::uint32_t type;
  std::uint32_t reserved;
  std::uint64_t buffer;            // the caller's data buffer in this process
  std::uint64_t offset;            // bytes on the drive
  std::uint64_t length;            // bytes
};
static_assert(sizeof(PciInternalIoRequest) == 40);

struct PdDgidSetRequest {
  char identity[224];              // the PD's GUID, at most 223 characters
  std::uint32_t dg_id;
};
static_assert(sizeof(PdDgidSetRequest) == 228);

// Reply of IOCTL_GET_TEST_INFO.
struct DriverTestInfo {
  std::uint32_t total_gpu_request;
  std::uint32_t inflight_gpu_request;
  std::uint32_t total_cpu_request;
  std::uint32_t inflight_cpu_request;
};
static_assert(sizeof(DriverTestInfo) == 16);

#pragma pack(pop)
