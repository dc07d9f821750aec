#include "client/internal/subcmd/restore/config_scan.h"

#include <fmt/format.h>

#include "client/internal/subcmd/restore/meta_header.h"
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
  if (const MaybeError e = windowslib::SeekFile(disk.get(), position.value))
    return Skip(path, "SeekFile() failed: {}", e->message());

  std::uint8_t header_bytes[kMetaHeaderSize];
  if (const MaybeError e = ReadAll(disk.get(), header_bytes, sizeof header_bytes))
    return Skip(path, "ReadFile() failed: {}", e->message());
  const MetaHeaderFields header = DecodeMetaHeader(header_bytes);
  if (!header.has_magic) return Skip(path, "no config found");
  if (header.computed_header_crc != header.header_crc)
    return Skip(path, "header CRC mismatch ({} != {})", header.computed_header_crc, header.header_crc);
  // Checked before anything is allocated: the server never writes a larger copy.
  if (header.conf_size > kMaxConfigSize)
    return Skip(path, "config size {} too large", header.conf_size);

  const std::uint32_t rounded = (header.conf_size + 4095u) & ~4095u;
  std::string copy(rounded, '\0');
  if (rounded > 0)
    if (const MaybeError e = ReadAll(disk.get(), copy.data(), rounded))
      return Skip(path, "ReadFile() failed: {}", e->message());
  copy.resize(header.conf_size);
  const std::uint32_t crc = Crc32(copy.data(), copy.size());
  if (crc != header.conf_crc)
    return Skip(path, "config CRC mismatch ({} != {})", crc, header.conf_crc);
  DravoConfigInfo info;
  if (!info.Config.ParseFromString(copy)) return Skip(path, "failed to decode config");
  info.Devpath = path;
  info.Timestamp = header.timestamp;
  info.Uuid = UuidText(header.uuid);
  return info;
}

std::vector<DravoConfigInfo> ScanConfigCopies(const std::vector<DevInfo>& disks) {
  std::vector<DravoConfigInfo> copies;
  for (const DevInfo& disk : disks)
    if (std::optional<DravoConfigInfo> copy = ReadConfigCopy(disk.name)) copies.push_back(std::move(*copy));
  return copies;
}

}  // namespace dravoctl::subcmd::restore
