// The one-time preparations of a VD's disk when it first arrives after the
// VD's creation. Failures are only debug lines: the disk-arrival handling
// clears the wish whatever came of it, so nothing is retried.
#include "server/core/vd_disk_preparation.h"

#include <spdlog/spdlog.h>

#include "platform/win32_storage_ioctl.h"
#include "server/hw/sys/scoped_handle.h"

namespace {

// The VD's disk opened for reading and writing, or invalid after the debug line.
ScopedHandle open_vd_disk(const DravoVirtualDrive& vd) {
  const std::string path = vd.get_dev_path();
  ScopedHandle disk = open_device(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (!disk.valid())
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id(),
                  vd.vd_id(), plat::GetLastError());
  return disk;
}

}  // namespace

void CleanVirtualDrive(const DravoVirtualDrive& vd) {
  const ScopedHandle disk = open_vd_disk(vd);
  if (!disk.valid()) return;
  plat::DWORD returned = 0;
  if (!plat::DeviceIoControl(disk.get(), plat::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr,
                             0, &returned, nullptr))
    spdlog::debug("Clean VD failed. LastError={}", plat::GetLastError());
}

void EnableWriteBackCache(const DravoVirtualDrive& vd) {
  const ScopedHandle disk = open_vd_disk(vd);
  if (!disk.valid()) return;
  plat::DISK_CACHE_INFORMATION cache{};
  cache.ParametersSavable = plat::TRUE;
  cache.ReadCacheEnabled = plat::TRUE;
  cache.WriteCacheEnabled = plat::TRUE;
  cache.ReadRetentionPriority = plat::EqualPriority;
  cache.WriteRetentionPriority = plat::EqualPriority;
  plat::DWORD returned = 0;
  if (!plat::DeviceIoControl(disk.get(), plat::IOCTL_DISK_SET_CACHE_INFORMATION, &cache,
                             sizeof cache, nullptr, 0, &returned, nullptr))
    spdlog::debug("Enable disk wb failed. LastError={}", plat::GetLastError());
}
