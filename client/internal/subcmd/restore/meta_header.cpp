/*
 * Decodes raw metadata blocks into fields and computes where they lie on a disk.
 * MetaHeaderPosition gives the place to read, and DecodeMetaHeader takes the bytes found there.
 * Decoding passes no verdict: the caller must check the magic, compare the two header CRCs and
 * bound the size before using the rest.
 */
#include "client/internal/subcmd/restore/meta_header.h"

#include <zlib.h>

#include <fmt/format.h>

#include <string_view>

#include "client/internal/windowslib/native_endian.h"

namespace dravoctl::subcmd::restore {

namespace {

namespace endian = windowslib::NativeEndian;

constexpr std::size_t kHeaderCrcCovered = offsetof(DravoMetaHeader, HeaderCrc);

}  // namespace

MetaHeaderFields DecodeMetaHeader(const std::uint8_t (&bytes)[kMetaHeaderSize]) {
  MetaHeaderFields h;
  const std::string_view magic(reinterpret_cast<const char*>(bytes), sizeof DravoMetaHeader::Magic);
  h.has_magic = magic.find(kMetaMagic) != std::string_view::npos;
  h.timestamp = static_cast<std::int64_t>(endian::Uint64(bytes + offsetof(DravoMetaHeader, Timestamp)));
  // Runs on from UuidLow into UuidHigh, which the packed layout keeps adjacent.
  for (std::size_t i = 0; i < h.uuid.size(); ++i) h.uuid[i] = bytes[offsetof(DravoMetaHeader, UuidLow) + i];
  h.conf_size = endian::Uint32(bytes + offsetof(DravoMetaHeader, DravoConfSize));
  h.conf_crc = endian::Uint32(bytes + offsetof(DravoMetaHeader, DravoConfCrc));
  h.header_crc = endian::Uint32(bytes + offsetof(DravoMetaHeader, HeaderCrc));
  // Covers bytes 0 to 63, stopping short of the stored CRC, which cannot include itself.
  h.computed_header_crc = Crc32(bytes, kHeaderCrcCovered);
  return h;
}

std::uint32_t Crc32(const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

std::string UuidText(const std::array<std::uint8_t, 16>& b) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

std::optional<std::uint64_t> LocatedArea(const std::uint8_t (&bytes)[kMetaHeaderSize], std::uint64_t full_area) {
  const std::string_view magic(reinterpret_cast<const char*>(bytes), sizeof kLocatorMagic);
  const std::uint64_t area = endian::Uint64(bytes + 24);
  // The compared magic includes its terminating zero, filling all 16 bytes. Matching full_area
  // rejects a locator written for a different disk length, and requiring a smaller area means it
  // can only point backwards.
  if (magic != std::string_view(kLocatorMagic, sizeof kLocatorMagic) || endian::Uint64(bytes + 16) != 1 ||
      endian::Uint64(bytes + 32) != full_area || endian::Uint32(bytes + kLocatorCrcAt) != Crc32(bytes, kLocatorCrcAt) ||
      area >= full_area || area % 4096 != 0)
    return std::nullopt;
  return area;
}

Result<std::uint64_t> MetaHeaderPosition(std::uint64_t blocks, std::uint32_t block_size) {
  if (block_size == 0) return Error::Plain("invalid block size 0");
  const std::uint64_t b = block_size;
  // With 512-byte blocks a header takes 8, so 1000007 blocks round down to 1000000; less the
  // area's 131072 that is block 868928, byte 444891136.
  const std::uint64_t aligned = blocks & (0 - kMetaHeaderSize / b);
  return b * (aligned - kMetadataAreaBytes / b);
}

}  // namespace dravoctl::subcmd::restore
