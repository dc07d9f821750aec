/*
 * Opens the enumerated disks one after another and compares the WWID read from each with the
 * wanted identity, stopping at the first match. A disk that cannot be opened or identified is
 * passed over, so it does not end the search.
 */
#include "server/hw/disks/disk_lookup.h"

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "server/hw/disks/disk_discovery.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_wwid.h"
#include "server/hw/sys/scoped_handle.h"
#include <cerrno>

namespace {

// Disk number 3 gives \\.\PHYSICALDRIVE3. The number is asked of the handle that is already open,
// so it belongs to the very disk that matched.
std::string physical_drive_path(plat::HANDLE disk, const std::string& interface_path) {
  plat::STORAGE_DEVICE_NUMBER number{};
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(disk, plat::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                             sizeof number, &got, nullptr)) {
    spdlog::error("error: {}", plat::GetLastError());
    return interface_path;
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

}  // namespace

int get_devpath_by_wwid(const std::string& wwid, std::string& path) {
  DiskPathSet disks;
  enum_all_disk_interfaces(disks);
  for (const std::string& candidate : disks) {
    const ScopedHandle disk = open_device_wide(candidate);
    if (!disk.valid()) continue;
    std::string text;
    const int rc = scsi_get_dev_wwid(disk.get(), text);
    // This also logs failed queries, where `text` is still empty.
    spdlog::info("scsi_get_dev_wwid: {}: {}", candidate, text);
    if (rc == 0 && text == wwid) {
      path = candidate;
      return 0;
    }
  }
  return -ENOENT;
}

void find_physical_drive_path(const std::string& identity, std::string& path) {
  DiskPathSet disks;
  enum_disk_interfaces(disks, true, false);
  for (const std::string& candidate : disks) {
    const ScopedHandle disk = open_device_wide(candidate);
    if (!disk.valid()) continue;
    std::string text;
    if (scsi_get_dev_wwid(disk.get(), text) == 0 && wwid_equal(text, identity)) {
      path = physical_drive_path(disk.get(), candidate);
      return;
    }
  }
  // `path` is thus assigned on every way out, match or not.
  path = "N/A";
}
