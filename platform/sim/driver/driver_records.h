// The request and reply records of the driver's commands, decoded from and
// encoded into their bytes field by field (offsets of the records' tables).
//
// A decoder takes the payload of a frame and refuses, with
// ERROR_INVALID_PARAMETER, a payload of the wrong length or a text field
// without its terminator. The encoders write a reply record into the caller's
// reply buffer, which they expect to be the record's size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_types.h"

namespace sim::driver {

inline constexpr std::uint32_t kDmaPoolRecordSize = 4264;
inline constexpr std::uint32_t kPreallocTableSize = 43840;
inline constexpr std::uint32_t kPciNvmeInfoSize = 384;
inline constexpr std::uint32_t kBlkCreateSize = 776;
inline constexpr std::uint32_t kVdCreateSize = 392;
inline constexpr std::uint32_t kInternalIoHeaderSize = 40;
inline constexpr std::uint32_t kMemberSlots = 32;

struct MemMapRecord {  // 24 bytes
  std::uint64_t phys = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t length = 0;
};

// One member entry: (PD slot << 16) | PD state; slot 0xFFFF for a member without one.
struct MemberEntry {
  std::uint16_t slot = 0;
  std::uint16_t state = 0;
};

struct DgCreateRecord {  // 160 bytes
  std::uint32_t dg_id = 0;
  std::uint64_t size_blocks = 0;
  std::uint8_t parity_count = 0;
  std::uint8_t member_count = 0;
  std::uint32_t state_code = 0;
  std::uint32_t raid_mode = 0;
  std::vector<MemberEntry> members;  // the first member_count entries
};

struct DgResumeRecord {  // 140 bytes
  std::uint32_t dg_id = 0;
  std::uint32_t state_code = 0;
  bool read_only = false;
  std::array<MemberEntry, kMemberSlots> members{};
};

struct VdCreateRecord {  // 392 bytes
  std::uint64_t offset_blocks = 0;
  std::uint64_t size_blocks = 0;
  std::uint32_t dg_id = 0;
  std::uint32_t vd_id = 0;
  bool dg_ready = false;
  std::uint32_t transfer_limit = 0;
  std::uint32_t data_drives_minus_one = 0;
  std::string nqn;
  std::string model;     // space padding removed
  std::string serial;    // space padding removed
  std::string firmware;  // space padding removed
  std::array<std::uint8_t, 16> nguid{};
  std::array<std::uint8_t, 8> eui64{};
  std::uint8_t transfer_shift = 0;
  bool redundant = false;
  bool no_forcekmem = false;
};

struct DblfwSetupRecord {  // 12 bytes
  std::uint32_t pd_slot = 0;
  std::uint32_t queues = 0;
  std::uint32_t dg_id = 0;
};

struct InternalIoRecord {  // 40-byte header, a write's data behind it
  static constexpr std::uint32_t kRead = 0, kWrite = 1, kFlush = 2;
  std::uint32_t pd_id = 0;
  std::uint32_t pd_slot = 0;
  std::uint32_t type = 0;
  std::uint64_t buffer = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  const std::uint8_t* data = nullptr;  // a write's data
};

struct PdDgidRecord {  // 228 bytes
  std::string identity;
  std::uint32_t dg_id = 0;
};

struct PciConfigRecord {  // 24 bytes
  std::uint64_t location = 0;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  std::uint64_t width = 0;
};

// IF-SEND (16 + length bytes, the data at 12) and IF-RECV (16 bytes).
struct SecurityRecord {
  std::uint32_t instance = 0;
  std::uint8_t protocol = 0;
  std::uint16_t comid = 0;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;  // send only
};

// What the driver answers to IOCTL_PCI_NVME_QUERY.
struct NvmeInfoReply {
  std::uint64_t bar0 = 0;
  std::uint64_t capacity_sectors = 0;
  std::uint32_t pd_slot = 0;
  std::int32_t io_queues = 0;
  std::uint16_t doorbell_stride = 0;
  std::uint16_t force_dblfwd = 0;
  std::uint16_t queue_len = 0;
  std::uint16_t mdts_pages = 0;
  std::uint16_t lba_shift = 0;
  std::uint16_t mpsmin = 0;
  std::string nqn;
  std::string model;   // space-padded to 40
  std::string serial;  // space-padded to 20
  std::uint32_t timeout_ms = 0;
  std::uint32_t io_param = 0;
};

struct DmaPoolNode {
  std::uint8_t id = 0;
  std::uint64_t kern_pool = 0, gpu_pool = 0;  // physical addresses
  std::uint64_t kern_table = 0, gpu_table = 0;
};

struct DmaPoolReply {
  std::uint32_t kern_pages = 0, gpu_pages = 0;          // per node
  std::uint32_t kern_uncovered = 0, gpu_uncovered = 0;  // pages the table copies leave out
  std::vector<DmaPoolNode> nodes;
};

plat::DWORD decode_u32(const std::uint8_t* payload, std::uint32_t length, std::uint32_t* out);
plat::DWORD decode_u32_pair(const std::uint8_t* payload, std::uint32_t length, std::uint32_t* first,
                            std::uint32_t* second);
plat::DWORD decode_u64(const std::uint8_t* payload, std::uint32_t length, std::uint64_t* out);
plat::DWORD decode_mem_map(const std::uint8_t* payload, std::uint32_t length, MemMapRecord* out);
// The NQN at offset 76 of a PciNvmeInfo.
plat::DWORD decode_nvme_query(const std::uint8_t* payload, std::uint32_t length, std::string* nqn);
// The PDO name at offset 264 and the queue count at 4 of a BlkCreateRequest.
plat::DWORD decode_blk_create(const std::uint8_t* payload, std::uint32_t length, std::u16string* pdo_name,
                              std::uint32_t* queues);
plat::DWORD decode_dg_create(const std::uint8_t* payload, std::uint32_t length, DgCreateRecord* out);
plat::DWORD decode_dg_resume(const std::uint8_t* payload, std::uint32_t length, DgResumeRecord* out);
plat::DWORD decode_vd_create(const std::uint8_t* payload, std::uint32_t length, VdCreateRecord* out);
plat::DWORD decode_dblfw_setup(const std::uint8_t* payload, std::uint32_t length, DblfwSetupRecord* out);
plat::DWORD decode_internal_io(const std::uint8_t* payload, std::uint32_t length, InternalIoRecord* out);
plat::DWORD decode_pd_dgid(const std::uint8_t* payload, std::uint32_t length, PdDgidRecord* out);
// char[223]: an NQN of exactly 223 characters has no terminator.
plat::DWORD decode_forcekmem(const std::uint8_t* payload, std::uint32_t length, std::string* nqn);
plat::DWORD decode_pci_config(const std::uint8_t* payload, std::uint32_t length, PciConfigRecord* out);
plat::DWORD decode_security_send(const std::uint8_t* payload, std::uint32_t length, SecurityRecord* out);
plat::DWORD decode_security_receive(const std::uint8_t* payload, std::uint32_t length, SecurityRecord* out);

// Writes the 384-byte reply (every reserved byte 0).
void encode_nvme_info(const NvmeInfoReply& reply, std::uint8_t* out);
// Writes the 4264-byte pool record.
void encode_dma_pool(const DmaPoolReply& reply, std::uint8_t* out);
void encode_mem_map(const MemMapRecord& record, std::uint8_t* out);

}  // namespace sim::driver
