// The header in front of the configuration copy in a member drive's metadata area, as the
// server writes it, and where it lies on a disk. The client reads the drives itself, so the
// layout is restated here; a test pins it to the server's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd::restore {

inline constexpr std::size_t kMetaHeaderSize = 4096;
// The metadata area begins this far before the disk's length rounded down to 4096 bytes.
inline constexpr std::uint64_t kMetadataAreaBytes = 64ull << 20;
// The server's configuration region: no copy is larger.
inline constexpr std::uint32_t kMaxConfigSize = 0x200000;
inline constexpr char kMetaMagic[] = "DravoTech Magic";
// The second copy the server writes before the first, the same layout this far behind it.
inline constexpr std::uint64_t kSecondSlotBytes = 0x201000;

// A drive created with a restricted size keeps its area behind that size; a locator in the
// last 4096 bytes of the area its disk's length would give says where (the server's
// meta_locator.h): the magic, version 1, the area's byte position, the position of the area it
// lies in, and the CRC-32 of bytes 0 to 39.
inline constexpr std::uint64_t kLocatorBytesIntoArea = kMetadataAreaBytes - 4096;
inline constexpr char kLocatorMagic[] = "DravoTech Where";
inline constexpr std::size_t kLocatorCrcAt = 40;
// The area the locator `bytes`, read in the area at `full_area`, names; none unless it is whole,
// was written there and names a 4096-byte boundary in front of it.
std::optional<std::uint64_t> LocatedArea(const std::uint8_t (&bytes)[kMetaHeaderSize], std::uint64_t full_area);

// Little-endian on the disk; decoded field by field (NativeEndian), never cast in place.
#pragma pack(push, 1)
struct DravoMetaHeader {
  char Magic[16];
  std::uint32_t Reserved_1;
  std::uint32_t Reserved_2;
  std::uint64_t Version;
  std::uint64_t Timestamp;  // seconds since 1970 UTC
  std::uint64_t UuidLow;
  std::uint64_t UuidHigh;
  std::uint32_t DravoConfSize;
  std::uint32_t DravoConfCrc;
  std::uint32_t HeaderCrc;  // of bytes 0 to 63
  std::uint8_t Rsvd[4028];
};
#pragma pack(pop)
static_assert(sizeof(DravoMetaHeader) == kMetaHeaderSize);
static_assert(offsetof(DravoMetaHeader, Timestamp) == 32);
static_assert(offsetof(DravoMetaHeader, UuidLow) == 40);
static_assert(offsetof(DravoMetaHeader, UuidHigh) == 48);
static_assert(offsetof(DravoMetaHeader, DravoConfSize) == 56);
static_assert(offsetof(DravoMetaHeader, DravoConfCrc) == 60);
static_assert(offsetof(DravoMetaHeader, HeaderCrc) == 64);

// What the restore uses of a header read from a disk.
struct MetaHeaderFields {
  bool has_magic = false;  // the 16 magic bytes hold kMetaMagic somewhere
  std::int64_t timestamp = 0;
  std::array<std::uint8_t, 16> uuid{};  // bytes 40 to 55 in file order
  std::uint32_t conf_size = 0;
  std::uint32_t conf_crc = 0;
  std::uint32_t header_crc = 0;
  std::uint32_t computed_header_crc = 0;  // CRC-32 of bytes 0 to 63
};

MetaHeaderFields DecodeMetaHeader(const std::uint8_t (&bytes)[kMetaHeaderSize]);
// zlib's CRC-32 started from 0.
std::uint32_t Crc32(const void* data, std::size_t length);
// Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits.
std::string UuidText(const std::array<std::uint8_t, 16>& bytes);
// The header's byte position on a disk of `blocks` blocks of `block_size` bytes, in unsigned
// 64-bit arithmetic: a disk shorter than the metadata area wraps to a position no seek
// reaches. A block size of 0 is refused ("invalid block size 0").
Result<std::uint64_t> MetaHeaderPosition(std::uint64_t blocks, std::uint32_t block_size);

}  // namespace dravoctl::subcmd::restore
