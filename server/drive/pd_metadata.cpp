// The metadata area of every drive kind: region reads and writes, the check of
// a drive's configuration copy against the running configuration, the wipe.
#include "server/drive/physical_drive.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include <cerrno>

#include "platform/error_codes.h"
#include "server/drive/meta_copy.h"
#include "drive_format/meta_header.h"
#include "drive_format/meta_locator.h"
#include "server/base/state_names.h"

namespace {

constexpr int kTooLarge = -plat::kEOVERFLOW;
constexpr std::uint64_t kUnit = 4096;

std::uint64_t whole_units(std::uint64_t length) { return (length + kUnit - 1) / kUnit * kUnit; }

bool legacy(std::uint32_t flags) { return flags & dvapi::PDF_NO_METADATA; }

const std::vector<std::uint8_t>& wipe_zeros() {
  static const std::vector<std::uint8_t> zeros(kMetaWipeBytes);
  return zeros;
}

// A header never written, or wiped: all zeros, unlike a damaged one.
bool never_written(const DravoMetaHeader& header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
  return std::all_of(bytes, bytes + sizeof header, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

int DravoPhysicalDrive::internal_write(const void* buffer, std::uint64_t offset,
                                       std::uint64_t length) {
  if (length == 0) {
    spdlog::warn("PD{}: Internal write size = 0", pd_id_);
    return 0;
  }
  if (sects_ * 512 < length) {
    spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id_, length,
                  sects_ * 512);
    return kTooLarge;
  }
  // Nothing behind the metadata area (or, without one, the data) is the drive's:
  // for a restricted drive, the area its capacity would give it, where its
  // locator lies. The comparison is written so that no sum can wrap.
  const std::uint64_t extent =
      std::max(sects_, capacity_sects_) * 512 + (legacy(flags_) ? 0 : kMetadataReserveBytes);
  if (offset > extent || length > extent - offset) {
    spdlog::error("PD{}: Internal write of {} bytes at {} exceeds PD area = {}", pd_id_, length,
                  offset, extent);
    return kTooLarge;
  }
  PciInternalIoRequest request{};
  request.type = PciInternalIoRequest::kWrite;
  request.buffer = reinterpret_cast<std::uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return internal_io(request);
}

// Regions move in whole 4096-byte units, as raw disks and NVMe internal I/O
// take whole blocks; the bytes behind the caller's stay zero.
int DravoPhysicalDrive::ReadMetadataPart(int part, void* buffer, std::uint64_t length) {
  const MetadataRegion& region = metadata_regions.at(part);
  if (legacy(flags_)) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id_);
    return -plat::kENOTSUP;
  }
  if (length > region.size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id_, region.name,
                 length, region.size);
    return kTooLarge;
  }
  if (length == 0) {
    spdlog::warn("PD{}: Internal read size = 0", pd_id_);
    return 0;
  }
  const std::uint64_t units = whole_units(length);
  if (sects_ * 512 < units) {
    spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id_, length,
                  sects_ * 512);
    return kTooLarge;
  }
  std::vector<std::uint8_t> whole(units);
  PciInternalIoRequest request{};
  request.type = PciInternalIoRequest::kRead;
  request.buffer = reinterpret_cast<std::uint64_t>(whole.data());
  request.offset = sects_ * 512 + region.offset;
  request.length = units;
  const int rc = internal_io(request);
  if (rc == 0) std::memcpy(buffer, whole.data(), length);
  return rc;
}

int DravoPhysicalDrive::WriteMetadataPart(int part, const void* buffer, std::uint64_t length) {
  const MetadataRegion& region = metadata_regions.at(part);
  if (legacy(flags_)) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id_);
    return 0;
  }
  if (length > region.size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id_, region.name,
                 length, region.size);
    return kTooLarge;
  }
  std::vector<std::uint8_t> whole(whole_units(length));
  if (length != 0) std::memcpy(whole.data(), buffer, length);
  return internal_write(whole.data(), sects_ * 512 + region.offset, whole.size());
}

int DravoPhysicalDrive::FlushWrites() {
  PciInternalIoRequest request{};
  request.type = PciInternalIoRequest::kFlush;
  request.length = 4096;
  return internal_io(request);
}

void DravoPhysicalDrive::size_data_area(std::uint64_t capacity_sects) {
  const std::uint64_t sects = restricted_sects_ != 0 ? std::min(capacity_sects, restricted_sects_) : capacity_sects;
  sects_ = sects & ~7ull;
  capacity_sects_ = capacity_sects & ~7ull;
}

int DravoPhysicalDrive::WriteMetaLocator() {
  if (legacy(flags_) || sects_ >= capacity_sects_) return 0;
  const DravoMetaLocator locator = build_meta_locator(sects_ * 512, capacity_sects_ * 512);
  return internal_write(&locator, capacity_sects_ * 512 + kMetaLocatorOffset, sizeof locator);
}

void DravoPhysicalDrive::mark_offline() {
  if (flags_ & dvapi::PDF_DISABLED) return;
  rebuild_pos_ = 0;
  flags_ |= dvapi::PDF_DISABLED;
  update_state(0);
}

namespace {

enum class HeaderLayout { kCurrent, kOld, kDamaged };

// A header is judged whole before any field of it is used. The old layout has
// no checksums: a nonzero Reserved_1 is its record length, unless the header is
// one of the current layout, whole but for that field (a flipped bit there).
HeaderLayout header_layout(const DravoMetaHeader& header) {
  if (header.Reserved_1 == 0)
    return meta_header_crc(header) == header.HeaderCrc ? HeaderLayout::kCurrent : HeaderLayout::kDamaged;
  DravoMetaHeader cleared = header;
  cleared.Reserved_1 = 0;
  const bool current = header.Version == kDravoMetaVersion && meta_header_crc(cleared) == header.HeaderCrc;
  return current ? HeaderLayout::kDamaged : HeaderLayout::kOld;
}

}  // namespace

int DravoPhysicalDrive::SecondCopyOrOffline(std::uint64_t epoch, std::uint64_t uuid_high,
                                            std::uint64_t uuid_low, std::string_view failure) {
  if (const std::optional<int> rc = CheckSecondCopy(epoch, uuid_high, uuid_low)) return *rc;
  spdlog::error("PD{}: {}; mark offline", pd_id_, failure);
  mark_offline();
  return -EINVAL;
}

int DravoPhysicalDrive::CheckMetadata(std::uint64_t epoch, std::uint64_t uuid_high,
                                      std::uint64_t uuid_low) {
  if (legacy(flags_)) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id_);
    return 0;
  }
  if (!pd_state_has_metadata(state_)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id_, pd_state_name(state_));
    return 0;
  }
  DravoMetaHeader header{};
  if (ReadMetadataPart(kMetaHeaderPart, &header, sizeof header) != 0)
    return SecondCopyOrOffline(epoch, uuid_high, uuid_low, "failed to read metadata header");
  // A first save cut short on a new drive leaves only the second slot written.
  if (std::memcmp(header.Magic, kDravoMetaMagic, sizeof header.Magic) != 0) {
    if (const std::optional<int> rc = CheckSecondCopy(epoch, uuid_high, uuid_low)) return *rc;
    // A replacement saved before its first copy was written has nothing to
    // lose: the rebuild from position 0 writes all of it, the next save its copy.
    if (state_ == dvapi::PDS_REBUILD && rebuild_pos_ == 0) {
      spdlog::warn("PD{}: no metadata header on a replacement still to rebuild; it gets its copy and is rebuilt",
                   pd_id_);
      return 0;
    }
    // Nor has a drive the record names as free that a crash left with no
    // header yet (its creation saved before its first copy): it gets its copy.
    if (state_ == dvapi::PDS_UNCONFIGURED_GOOD && dg_id_ < 0 && never_written(header)) {
      spdlog::warn("PD{}: no metadata header on a free drive; it gets its copy", pd_id_);
      return 0;
    }
    spdlog::error("PD{}: invalid metadata header; mark offline", pd_id_);
    mark_offline();
    return -EINVAL;
  }
  const HeaderLayout layout = header_layout(header);
  std::uint32_t length = header.DravoConfSize;
  if (layout == HeaderLayout::kDamaged) {
    spdlog::warn("PD{}: invalid metadata checksum", pd_id_);
    return CheckSecondCopy(epoch, uuid_high, uuid_low).value_or(-EINVAL);
  }
  if (layout == HeaderLayout::kOld) {
    spdlog::debug("PD{}: detected old metadata format", pd_id_);
    length = header.Reserved_1;
  } else if (header.Version != kDravoMetaVersion) {
    spdlog::warn("PD{}: invalid metadata version", pd_id_);
    return -EINVAL;
  } else if (header.UuidHigh != uuid_high || header.UuidLow != uuid_low) {
    return SecondCopyOrOffline(epoch, uuid_high, uuid_low, "config UUID mismatch");
  }
  return CheckFirstRecord(header, length, layout == HeaderLayout::kOld, epoch, uuid_high, uuid_low);
}

// Checked before allocating: an old header can state up to 4 GiB.
int DravoPhysicalDrive::CheckFirstRecord(const DravoMetaHeader& header, std::uint32_t length, bool old_format,
                                         std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low) {
  const MetadataRegion& config_region = metadata_regions[kMetaConfigPart];
  std::vector<std::uint8_t> record;
  if (length <= config_region.size) record.resize(length);
  if (length > config_region.size || ReadMetadataPart(kMetaConfigPart, record.data(), length) != 0)
    return SecondCopyOrOffline(epoch, uuid_high, uuid_low, "failed to read config in metadata");
  if (!old_format && meta_crc32(record.data(), record.size()) != header.DravoConfCrc) {
    spdlog::warn("PD{}: invalid config checksum in metadata", pd_id_);
    return CheckSecondCopy(epoch, uuid_high, uuid_low).value_or(-EINVAL);
  }
  dvapi::DravoConfig stored;
  if (!stored.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    spdlog::warn("PD{}: failed to parse config in metadata", pd_id_);
    return -EINVAL;
  }
  return CheckCopyEpoch(stored.config_epoch(), epoch);
}

int DravoPhysicalDrive::CheckCopyEpoch(std::uint64_t stored, std::uint64_t epoch) {
  if (stored < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id_, stored, epoch);
    return -EINVAL;
  }
  if (stored > epoch) {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id_, stored,
                 epoch);
    // dravo.conf is older than what the drive holds (an older file put back):
    // the start's commit must not write the older record over the only
    // place that still holds the newer one.
    spdlog::error("PD{}: its configuration copy is newer than dravo.conf; mark offline, the copy kept for "
                  "dravoctl restore config",
                  pd_id_);
    mark_offline();
    return -EINVAL;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id_);
  return 0;
}

// The first copy was cut short by an interrupted save; the second, written
// before it, is whole unless the same save cut it too.
std::optional<int> DravoPhysicalDrive::CheckSecondCopy(std::uint64_t epoch,
                                                       std::uint64_t uuid_high,
                                                       std::uint64_t uuid_low) {
  const std::optional<WholeCopy> second = read_whole_copy(
      [this](int part, void* buffer, std::uint64_t length) { return ReadMetadataPart(part, buffer, length); },
      kSecondMetaSlot);
  if (!second || second->header.UuidHigh != uuid_high || second->header.UuidLow != uuid_low)
    return std::nullopt;
  return CheckCopyEpoch(second->record.config_epoch(), epoch);
}

int DravoPhysicalDrive::WipeMetadata() {
  if (legacy(flags_)) {
    spdlog::debug("PD{}: skip wiping metadata in legacy PD", pd_id_);
    return 0;
  }
  if (!pd_state_has_metadata(state_)) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id_, pd_state_name(state_));
    return 0;
  }
  // Both places a copy may lie, and the locator that names one: a drive
  // taken from another system without a deletion may carry that system's
  // copy where this one keeps none.
  if (const int rc = WipeCopiesAt(sects_ * 512); rc != 0) return rc;
  if (capacity_sects_ > sects_)
    if (const int rc = WipeCopiesAt(capacity_sects_ * 512); rc != 0) return rc;
  if (capacity_sects_ != 0)  // sized by its capacity: it has a locator
    if (const int rc = internal_write(wipe_zeros().data(), capacity_sects_ * 512 + kMetaLocatorOffset,
                                      sizeof(DravoMetaLocator));
        rc != 0)
      return rc;
  // On the medium before the deletion is answered: a volatile write cache
  // would give the copies back at a power cut.
  return FlushWrites();
}

int DravoPhysicalDrive::WipeCopiesAt(std::uint64_t area) {
  const std::vector<std::uint8_t>& zeros = wipe_zeros();
  if (const int rc = internal_write(zeros.data(), area, zeros.size()); rc != 0) return rc;
  // The second copy's header lies behind the first record: without it the copy is gone too.
  const MetadataRegion& second = metadata_regions[kMetaSecondHeaderPart];
  return internal_write(zeros.data(), area + second.offset, second.size);
}
