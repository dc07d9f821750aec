// NVMe register block, commands, completions and status codes, as the
// controller model and its users (the storage driver stand-in, the GPU module's
// emulation, the tests) lay them out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::nvme {

// Register offsets in BAR 0.
inline constexpr std::uint32_t kRegCap = 0x00;   // u64
inline constexpr std::uint32_t kRegVs = 0x08;
inline constexpr std::uint32_t kRegCc = 0x14;
inline constexpr std::uint32_t kRegCsts = 0x1C;
inline constexpr std::uint32_t kRegAqa = 0x24;
inline constexpr std::uint32_t kRegAsq = 0x28;   // u64
inline constexpr std::uint32_t kRegAcq = 0x30;   // u64
inline constexpr std::uint32_t kDoorbellBase = 0x1000;
inline constexpr std::uint32_t kBar0Size = 0x4000;

inline constexpr std::uint32_t kCcEnable = 0x1;
inline constexpr std::uint32_t kCcShnMask = 0x3 << 14;
inline constexpr std::uint32_t kCstsReady = 0x1;
inline constexpr std::uint32_t kCstsFatal = 0x2;
inline constexpr std::uint32_t kCstsShutdownComplete = 0x2 << 2;

// Doorbell offsets: SQ y tail at 0x1000 + 2y * stride, CQ y head one stride after.
constexpr std::uint32_t sq_tail_doorbell(std::uint16_t qid, std::uint32_t stride) {
  return kDoorbellBase + 2u * qid * stride;
}
constexpr std::uint32_t cq_head_doorbell(std::uint16_t qid, std::uint32_t stride) {
  return kDoorbellBase + (2u * qid + 1) * stride;
}

// log2 of a power of two (register and identify fields count in powers of two).
constexpr int log2_of(std::uint64_t v) {
  int n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

enum AdminOpcode : std::uint8_t {
  kAdminDeleteSq = 0x00,
  kAdminCreateSq = 0x01,
  kAdminGetLogPage = 0x02,
  kAdminDeleteCq = 0x04,
  kAdminCreateCq = 0x05,
  kAdminIdentify = 0x06,
  kAdminSetFeatures = 0x09,
  kAdminGetFeatures = 0x0A,
  kAdminSecuritySend = 0x81,
  kAdminSecurityReceive = 0x82,
};

enum IoOpcode : std::uint8_t {
  kIoFlush = 0x00,
  kIoWrite = 0x01,
  kIoRead = 0x02,
  kIoDatasetManagement = 0x09,
};

inline constexpr std::uint8_t kFeatureVolatileWriteCache = 0x06;
inline constexpr std::uint8_t kFeatureNumberOfQueues = 0x07;
inline constexpr std::uint8_t kLogSmartHealth = 0x02;
inline constexpr std::uint8_t kCnsNamespace = 0x00;
inline constexpr std::uint8_t kCnsController = 0x01;
inline constexpr std::uint32_t kDsmDeallocate = 0x4;  // cdw11 AD

// Status: (status code type << 8) | status code, as the completion's status field holds it.
enum Status : std::uint16_t {
  kSuccess = 0x000,
  kInvalidOpcode = 0x001,
  kInvalidField = 0x002,
  kDataTransferError = 0x004,
  kInternalError = 0x006,
  kInvalidNamespace = 0x00B,
  kPrpOffsetInvalid = 0x013,
  kNamespaceWriteProtected = 0x020,
  kLbaOutOfRange = 0x080,
  kNamespaceNotReady = 0x082,
  kCompletionQueueInvalid = 0x100,
  kInvalidQueueId = 0x101,
  kInvalidQueueSize = 0x102,
  kInvalidLogPage = 0x109,
  kInvalidQueueDeletion = 0x10C,
  kWriteFault = 0x280,
  kUnrecoveredReadError = 0x281,
  kAccessDenied = 0x286,
};

struct Command {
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
static_assert(sizeof(Command) == 64);
static_assert(offsetof(Command, prp1) == 24);
static_assert(offsetof(Command, cdw10) == 40);

struct Completion {
  std::uint32_t result;    // DW0
  std::uint32_t reserved;  // DW1
  std::uint16_t sq_head;
  std::uint16_t sq_id;
  std::uint16_t cid;
  std::uint16_t status;  // bit 0 phase tag, bits 1-8 SC, 9-11 SCT, 15 DNR
};
static_assert(sizeof(Completion) == 16);
static_assert(offsetof(Completion, status) == 14);

constexpr std::uint16_t completion_status(std::uint16_t status_word) { return status_word >> 1; }
constexpr bool completion_phase(std::uint16_t status_word) { return status_word & 1; }

// One range of a dataset management command.
struct DsmRange {
  std::uint32_t attributes;
  std::uint32_t length;  // blocks
  std::uint64_t slba;
};
static_assert(sizeof(DsmRange) == 16);

}  // namespace sim::nvme
