/*
 * Builds and checks the small record that tells where a drive's metadata area starts, sealing it
 * with a checksum over the bytes before Crc.
 */
#include "server/drive/meta_locator.h"

#include <cstring>

namespace {

std::uint32_t locator_crc(const DravoMetaLocator& locator) {
  return meta_crc32(&locator, offsetof(DravoMetaLocator, Crc));
}

}  // namespace

DravoMetaLocator build_meta_locator(std::uint64_t area_bytes, std::uint64_t full_area_bytes) {
  DravoMetaLocator locator{};
  std::memcpy(locator.Magic, kDravoLocatorMagic, sizeof locator.Magic);
  locator.Version = kDravoLocatorVersion;
  locator.AreaOffset = area_bytes;
  locator.FullAreaOffset = full_area_bytes;
  locator.Crc = locator_crc(locator);
  return locator;
}

std::optional<std::uint64_t> located_area(const DravoMetaLocator& l, std::uint64_t full_area_bytes) {
  // The caller's full_area_bytes must equal the recorded one, and the area must start below it on
  // a 4096-byte boundary: 8192 passes, 8704 does not.
  if (std::memcmp(l.Magic, kDravoLocatorMagic, sizeof l.Magic) != 0 || l.Version != kDravoLocatorVersion ||
      l.Crc != locator_crc(l) || l.FullAreaOffset != full_area_bytes || l.AreaOffset >= full_area_bytes ||
      l.AreaOffset % 4096 != 0)
    return std::nullopt;
  return l.AreaOffset;
}
