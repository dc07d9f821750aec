/*
 * Computes where a disk's metadata header lies and, once the caller has read it, tests its magic
 * and formats its UUID.
 */
#include "client/internal/subcmd/restore/header_on_disk.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace dravoctl::subcmd::restore {

bool HasMetaMagic(const DravoMetaHeader& header) {
  const std::string_view magic(header.Magic, sizeof header.Magic);
  return magic.find(kDravoMetaMagic) != std::string_view::npos;
}

std::string UuidText(const DravoMetaHeader& header) {
  // Read as bytes across both UUID fields, since printing the integers would reverse each half on
  // a little-endian machine.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&header) + offsetof(DravoMetaHeader, UuidLow);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

Result<std::uint64_t> MetaHeaderPosition(std::uint64_t blocks, std::uint32_t block_size) {
  if (block_size == 0) return Error::Plain("invalid block size 0");
  const std::uint64_t b = block_size;
  // Rounds down to a whole header; the mask works only while the blocks per header are a power of
  // two.
  const std::uint64_t aligned = blocks & (0 - sizeof(DravoMetaHeader) / b);
  return b * (aligned - kMetadataReserveBytes / b);
}

}  // namespace dravoctl::subcmd::restore
