// What the server reads out of Identify Controller and Identify Namespace data.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using NvmeIdentifyData = std::array<std::uint8_t, 4096>;

// Bits of the capability word of nvme_identify_by_devpath.
inline constexpr std::uint64_t kNvmeCapNamespaceManagement = 0x1;  // OACS bit 3
inline constexpr std::uint64_t kNvmeCapDatasetManagement = 0x2;    // ONCS bit 2
inline constexpr std::uint64_t kNvmeCapDeallocReadsZeros = 0x4;    // namespace 1 DLFEAT 1
inline constexpr std::uint64_t kNvmeCapWriteZeroes = 0x8;          // ONCS bit 3
inline constexpr std::uint64_t kNvmeCapCompare = 0x10;             // ONCS bit 0
inline constexpr std::uint64_t kNvmeCapVolatileWriteCache = 0x20;  // VWC bit 0

// A controller answers with a vendor id and at least one namespace.
bool nvme_controller_data_valid(const NvmeIdentifyData& controller);

// The controller's NQN: the subsystem NQN without trailing blanks, or, when
// that is empty or the version field is 0, the form built from the vendor
// ids, serial and model number.
std::string nvme_controller_nqn(const NvmeIdentifyData& controller);
// Text fields of Identify Controller as they stand (blanks kept), up to a
// first zero byte.
std::string nvme_serial(const NvmeIdentifyData& controller);
std::string nvme_model(const NvmeIdentifyData& controller);
std::string nvme_firmware(const NvmeIdentifyData& controller);

// Namespace size in bytes: blocks shifted by the data size exponent of the
// LBA format FLBAS selects, or by 9 when that exponent is 0.
std::uint64_t nvme_namespace_bytes(const NvmeIdentifyData& ns);

std::uint64_t nvme_controller_capabilities(const NvmeIdentifyData& controller);
std::uint64_t nvme_namespace_capabilities(const NvmeIdentifyData& ns);
