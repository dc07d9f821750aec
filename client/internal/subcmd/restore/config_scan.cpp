#include "client/internal/subcmd/restore/config_scan.h"

#include <fmt/format.h>

#include "client/internal/subcmd/restore/header_on_disk.h"
#include "drive_format/meta_locator.h"
#include "client/internal/windowslib/owned_handle.h"
#include "client/internal/windowslib/physical_drives.h"
#include "client/internal/windowslib/system_error.h"

namespace dravoctl::subcmd::restore {

namespace {

template <class... A>
std::nullopt_t Skip(const std::string& disk, fmt::format_string<A...> format, A&&... args) {
  fmt::print(stderr, "Skip {}: {}\n", disk, fmt::format(format, std::forward<A>(args)...));
  return std::nullopt;
}

// All `length` bytes, or the reason they did not come.
MaybeError ReadAll(plat::HANDLE disk, void* buffer, std::uint32_t length) {
  plat::DWORD read = 0;
  if (!plat::ReadFile(disk, buffer, length, &read, nullptr)) return windowslib::LastSystemError();
  if (read != length) return windowslib::SystemError(plat::ERROR_HANDLE_EOF);
  return std::nullopt;
}

MaybeError ReadAt(plat::HANDLE disk, std::uint64_t position, void* buffer, std::uint32_t length) {
  if (const MaybeError e = windowslib::SeekFile(disk, position))
    return Error::Plain(fmt::format("SeekFile() failed: {}", e->message()));
  if (const MaybeError e = ReadAll(disk, buffer, length))
    return Error::Plain(fmt::format("ReadFile() failed: {}", e->message()));
  return std::nullopt;
}

// One slot's whole copy, or why there is none.
struct SlotCopy {
  std::optional<DravoConfigInfo> copy;
  std::string why;
};

SlotCopy Refused(std::string why) { return {std::nullopt, std::move(why)}; }

SlotCopy ReadSlot(plat::HANDLE disk, std::uint64_t position) {
  DravoMetaHeader header;
  if (const MaybeError e = ReadAt(disk, position, &header, sizeof header)) return Refused(e->message());
  if (!HasMetaMagic(header)) return Refused("no config found");
  const std::uint32_t header_crc = meta_header_crc(header);
  if (header_crc != header.HeaderCrc)
    return Refused(fmt::format("header CRC mismatch ({} != {})", header_crc, header.HeaderCrc));
  // Checked before anything is allocated: the server never writes a larger copy.
  const std::uint32_t size = header.DravoConfSize;
  if (size > metadata_regions[kMetaConfigPart].size) return Refused(fmt::format("config size {} too large", size));

  const std::uint32_t rounded = (size + 4095u) & ~4095u;
  std::string copy(rounded, '\0');
  if (rounded > 0)
    if (const MaybeError e = ReadAll(disk, copy.data(), rounded))
      return Refused(fmt::format("ReadFile() failed: {}", e->message()));
  copy.resize(size);
  const std::uint32_t crc = meta_crc32(copy.data(), copy.size());
  if (crc != header.DravoConfCrc)
    return Refused(fmt::format("config CRC mismatch ({} != {})", crc, header.DravoConfCrc));
  DravoConfigInfo info;
  if (!info.Config.ParseFromString(copy)) return Refused("failed to decode config");
  info.Timestamp = static_cast<std::int64_t>(header.Timestamp);
  info.Uuid = UuidText(header);
  return {std::move(info), {}};
}

// The whole copy of the greater epoch of the area's two slots, the first on a tie: a save cut
// inside the first slot leaves the second whole. Without one, why the first has none.
SlotCopy ReadArea(plat::HANDLE disk, std::uint64_t area) {
  SlotCopy first = ReadSlot(disk, area);
  SlotCopy second = ReadSlot(disk, area + metadata_regions[kMetaSecondHeaderPart].offset);
  if (!first.copy) return second.copy ? std::move(second) : std::move(first);
  if (second.copy && second.copy->Config.config_epoch() > first.copy->Config.config_epoch()) return second;
  return first;
}

std::optional<std::uint64_t> ReadLocator(plat::HANDLE disk, std::uint64_t full_area) {
  DravoMetaLocator locator;
  if (ReadAt(disk, full_area + kMetaLocatorOffset, &locator, sizeof locator)) return std::nullopt;
  return located_area(locator, full_area);
}

}  // namespace

std::optional<DravoConfigInfo> ReadConfigCopy(const std::string& path) {
  const windowslib::OwnedHandle disk(plat::CreateFileA(
      path.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
      plat::OPEN_EXISTING, 0, nullptr));
  if (!disk.valid())
    return Skip(path, "CreateFile() failed: {}", windowslib::LastSystemError().message());
  const Result<windowslib::DiskSize> size = windowslib::QueryDiskSizeByHandle(disk.get());
  if (!size.ok()) return Skip(path, "QueryDiskSizeByHandle() failed: {}", size.error->message());
  const Result<std::uint64_t> position = MetaHeaderPosition(size.value.blocks, size.value.block_size);
  if (!position.ok()) return Skip(path, "{}", position.error->message());

  // The locator names the area of the drive's last save by this server: a copy still behind
  // the disk's length is then one of a life before (a drive taken from another system).
  SlotCopy found = ReadArea(disk.get(), position.value);
  if (const std::optional<std::uint64_t> area = ReadLocator(disk.get(), position.value))
    if (SlotCopy located = ReadArea(disk.get(), *area); located.copy) found = std::move(located);
  if (!found.copy) return Skip(path, "{}", found.why);
  found.copy->Devpath = path;
  return found.copy;
}

std::vector<DravoConfigInfo> ScanConfigCopies(const std::vector<DevInfo>& disks) {
  std::vector<DravoConfigInfo> copies;
  for (const DevInfo& disk : disks)
    if (std::optional<DravoConfigInfo> copy = ReadConfigCopy(disk.name)) copies.push_back(std::move(*copy));
  return copies;
}

}  // namespace dravoctl::subcmd::restore
