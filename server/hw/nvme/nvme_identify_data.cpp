/*
 * Decodes raw Identify Controller and Identify Namespace blocks into strings, a byte size and
 * capability bits. No device is touched: the functions read a block the caller has already
 * fetched, at fixed offsets. The two kinds of block share one type, so the compiler cannot notice
 * when the wrong one is passed. Numbers are taken in the byte order of the host, which on Windows
 * is the little-endian order NVMe uses.
 */
#include "server/hw/nvme/nvme_identify_data.h"

#include <cstring>

#include <fmt/format.h>

#include "server/hw/disks/device_text.h"

namespace {

// Identify Controller: offsets of the fields read, and their widths.
constexpr std::size_t kVendorId = 0;            // u16
constexpr std::size_t kSubsystemVendorId = 2;   // u16
constexpr std::size_t kSerialNumber = 4;        // 20 bytes
constexpr std::size_t kSerialNumberBytes = 20;
constexpr std::size_t kModelNumber = 24;        // 40 bytes
constexpr std::size_t kModelNumberBytes = 40;
constexpr std::size_t kFirmwareRevision = 64;   // 8 bytes
constexpr std::size_t kFirmwareRevisionBytes = 8;
constexpr std::size_t kVersion = 80;            // u32
constexpr std::size_t kOacs = 256;              // u16
constexpr std::size_t kNamespaceCount = 516;    // u32
constexpr std::size_t kOncs = 520;              // u16
constexpr std::size_t kVwc = 525;               // u8
constexpr std::size_t kSubsystemNqn = 768;      // 256 bytes
constexpr std::size_t kSubsystemNqnBytes = 256;
static_assert(kSerialNumber + kSerialNumberBytes == kModelNumber);  // the built NQN takes both at once

// Identify Namespace.
constexpr std::size_t kNamespaceSize = 0;       // u64, in blocks
constexpr std::size_t kFlbas = 26;              // u8, bits 0-3 select the LBA format
constexpr std::size_t kDlfeat = 33;             // u8
constexpr std::size_t kLbaFormats = 128;        // u32 entries
constexpr std::size_t kLbaDataSizeByte = 2;     // within an entry: log2 of the block size

// OACS, ONCS and VWC bits.
constexpr std::uint16_t kOacsNamespaceManagement = 0x8;
constexpr std::uint16_t kOncsCompare = 0x1;
constexpr std::uint16_t kOncsDatasetManagement = 0x4;
constexpr std::uint16_t kOncsWriteZeroes = 0x8;
constexpr std::uint8_t kVwcPresent = 0x1;
constexpr std::uint8_t kDlfeatReadsZeros = 0x1;  // in bits 0-2

// Copies the bytes because the block is a byte array without alignment guarantees, so a cast
// pointer could be misaligned. The offset is not checked: offset plus the size of T must stay
// within the 4096 bytes.
template <class T>
T field(const NvmeIdentifyData& data, std::size_t offset) {
  T value;
  std::memcpy(&value, data.data() + offset, sizeof value);
  return value;
}

// Without a zero byte find gives npos, and erase would throw on that; the minimum turns it into
// the end of the text, where erasing does nothing. "AB", a zero and "C" become "AB".
std::string cut_at_zero(std::string text) {
  text.erase(std::min(text.find('\0'), text.size()));
  return text;
}

// The width is needed because a full field has no terminator: a 20-character serial number would
// otherwise run on into the model number.
std::string text_field(const NvmeIdentifyData& data, std::size_t offset, std::size_t width) {
  return cut_at_zero(std::string(reinterpret_cast<const char*>(data.data() + offset), width));
}

}  // namespace

std::string nvme_serial(const NvmeIdentifyData& controller) {
  return text_field(controller, kSerialNumber, kSerialNumberBytes);
}

std::string nvme_model(const NvmeIdentifyData& controller) {
  return text_field(controller, kModelNumber, kModelNumberBytes);
}

std::string nvme_firmware(const NvmeIdentifyData& controller) {
  return text_field(controller, kFirmwareRevision, kFirmwareRevisionBytes);
}

// A block that was never filled and is still all zero fails here.
bool nvme_controller_data_valid(const NvmeIdentifyData& controller) {
  return field<std::uint16_t>(controller, kVendorId) != 0 &&
         field<std::uint32_t>(controller, kNamespaceCount) != 0;
}

std::string nvme_controller_nqn(const NvmeIdentifyData& controller) {
  const std::string subsystem =
      without_trailing_blanks(text_field(controller, kSubsystemNqn, kSubsystemNqnBytes));
  if (!subsystem.empty() && field<std::uint32_t>(controller, kVersion) != 0) return subsystem;
  // The NVMe standard's form for a controller without an NQN.
  std::string built = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}",
                                  field<std::uint16_t>(controller, kVendorId),
                                  field<std::uint16_t>(controller, kSubsystemVendorId));
  // Appends 60 raw bytes, so the padding between the two fields stays: a serial number "S1" padded
  // with blanks puts 18 of them before the model. Vendor ids 0x1234 and 0x00ab come before it as
  // "123400ab".
  built.append(reinterpret_cast<const char*>(controller.data() + kSerialNumber),
               kSerialNumberBytes + kModelNumberBytes);
  // Cuts first, then strips, so blanks ahead of a zero byte go too. A zero inside the serial
  // number drops the model as well.
  return without_trailing_blanks(cut_at_zero(std::move(built)));
}

// For example, FLBAS 0x01 selects format 1, whose exponent is at byte 128 + 4 + 2 = 134. With 12
// there, 1000 blocks give 1000 << 12 = 4096000 bytes.
std::uint64_t nvme_namespace_bytes(const NvmeIdentifyData& ns) {
  const unsigned format = ns[kFlbas] & 0xF;
  const unsigned exponent = ns[kLbaFormats + 4 * format + kLbaDataSizeByte];
  if (exponent >= 64) return 0;  // no block size; shifting that far is undefined
  return field<std::uint64_t>(ns, kNamespaceSize) << (exponent == 0 ? 9 : exponent);
}

// Translates bits instead of copying them, as the word has its own numbering: ONCS 0x000C gives
// 0x2 | 0x8 = 0xA. The bits differ from the namespace's one, so both results can be combined with
// OR.
std::uint64_t nvme_controller_capabilities(const NvmeIdentifyData& controller) {
  const auto oacs = field<std::uint16_t>(controller, kOacs);
  const auto oncs = field<std::uint16_t>(controller, kOncs);
  std::uint64_t word = 0;
  if (oacs & kOacsNamespaceManagement) word |= kNvmeCapNamespaceManagement;
  if (oncs & kOncsDatasetManagement) word |= kNvmeCapDatasetManagement;
  if (oncs & kOncsWriteZeroes) word |= kNvmeCapWriteZeroes;
  if (oncs & kOncsCompare) word |= kNvmeCapCompare;
  if (controller[kVwc] & kVwcPresent) word |= kNvmeCapVolatileWriteCache;
  return word;
}

// The low three bits are a number, not flags: 0x09 masks to 1 and qualifies, while 3 does not,
// although its lowest bit is set.
std::uint64_t nvme_namespace_capabilities(const NvmeIdentifyData& ns) {
  return (ns[kDlfeat] & 0x7) == kDlfeatReadsZeros ? kNvmeCapDeallocReadsZeros : 0;
}
