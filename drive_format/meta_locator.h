// Where a drive created with a restricted size keeps its metadata area.
//
// Such a drive keeps its area behind the restricted size, not behind its
// capacity, where every reader looks first. The locator tells a reader with
// no record where it is: 4 KiB at the end of the area an unrestricted drive of
// the same capacity would have (the last 4 KiB of the device), which neither
// the data area nor the restricted area (its two slots end 4 MiB behind its
// start) ever reaches. Earlier servers and clients never read it.
//
//   const DravoMetaLocator locator = build_meta_locator(area_bytes, full_area_bytes);
//   write(full_area_bytes + kMetaLocatorOffset, &locator, sizeof locator);
//   ... read it back ...
//   if (auto area = located_area(read_back, full_area_bytes)) ... read the copy at *area ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "drive_format/meta_header.h"

// From the start of the unrestricted area.
inline constexpr std::uint64_t kMetaLocatorOffset = kMetadataReserveBytes - 4096;
inline constexpr char kDravoLocatorMagic[16] = "DravoTech Where";  // 15 characters and a 0
inline constexpr std::uint64_t kDravoLocatorVersion = 1;

// Little-endian; every byte not listed is 0.
#pragma pack(push, 1)
struct DravoMetaLocator {
  char Magic[16];               // kDravoLocatorMagic
  std::uint64_t Version;        // kDravoLocatorVersion
  std::uint64_t AreaOffset;     // bytes from the drive's start to its metadata area
  std::uint64_t FullAreaOffset; // the same for the unrestricted area, where this lies
  std::uint32_t Crc;            // zlib crc32 (from 0) of bytes 0 to 39
  std::uint8_t Rsvd[4052];
};
#pragma pack(pop)
static_assert(sizeof(DravoMetaLocator) == 4096);
static_assert(offsetof(DravoMetaLocator, Version) == 16);
static_assert(offsetof(DravoMetaLocator, AreaOffset) == 24);
static_assert(offsetof(DravoMetaLocator, FullAreaOffset) == 32);
static_assert(offsetof(DravoMetaLocator, Crc) == 40);

inline std::uint32_t meta_locator_crc(const DravoMetaLocator& locator) {
  return meta_crc32(&locator, offsetof(DravoMetaLocator, Crc));
}

inline DravoMetaLocator build_meta_locator(std::uint64_t area_bytes, std::uint64_t full_area_bytes) {
  DravoMetaLocator locator{};
  std::memcpy(locator.Magic, kDravoLocatorMagic, sizeof locator.Magic);
  locator.Version = kDravoLocatorVersion;
  locator.AreaOffset = area_bytes;
  locator.FullAreaOffset = full_area_bytes;
  locator.Crc = meta_locator_crc(locator);
  return locator;
}

// The area a locator read at `full_area_bytes` + kMetaLocatorOffset names:
// none unless it is whole, was written for this place and names an area in
// front of it on a 4 KiB boundary.
inline std::optional<std::uint64_t> located_area(const DravoMetaLocator& l, std::uint64_t full_area_bytes) {
  if (std::memcmp(l.Magic, kDravoLocatorMagic, sizeof l.Magic) != 0 || l.Version != kDravoLocatorVersion ||
      l.Crc != meta_locator_crc(l) || l.FullAreaOffset != full_area_bytes || l.AreaOffset >= full_area_bytes ||
      l.AreaOffset % 4096 != 0)
    return std::nullopt;
  return l.AreaOffset;
}
