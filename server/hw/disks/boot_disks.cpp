/*
 * Resolves the Windows directory to its volume and collects the identities of the disk behind it,
 * an NVMe NQN and a storage WWID, into one set. The lookup in find() runs from get() only while
 * the set is empty, so a failed lookup is tried again on the next call. As soon as one identity is
 * in the set, the other is no longer looked for.
 */
#include "server/hw/disks/boot_disks.h"

#include <spdlog/spdlog.h>

#include "platform/win32_volumes.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/sys/text_convert.h"

namespace {

constexpr plat::DWORD kPathChars = 260;

// The volume GUID path of the Windows directory's volume, without its
// trailing backslash; empty after logging when it cannot be found.
std::string windows_volume_name() {
  char16_t windows[kPathChars] = {};
  const plat::UINT length = plat::GetWindowsDirectoryW(windows, kPathChars);
  // On a buffer that is too small the call returns the size it needs and no path, so 260 or more
  // is a failure just as 0 is.
  if (length == 0 || length >= kPathChars) {
    spdlog::error("Failed to get Windows directory");
    return {};
  }
  spdlog::debug("win path: {}\n", to_narrow_string(windows, CP_UTF8));
  char16_t mount_point[kPathChars] = {};
  if (!plat::GetVolumePathNameW(windows, mount_point, kPathChars)) {
    spdlog::error("Failed to get windows volume path: {}", plat::GetLastError());
    return {};
  }
  spdlog::debug("vol path: {}", to_narrow_string(mount_point, CP_UTF8));
  char16_t volume[kPathChars] = {};
  if (!plat::GetVolumeNameForVolumeMountPointW(mount_point, volume, kPathChars)) {
    spdlog::error("Failed to get windows volume name: {}", plat::GetLastError());
    return {};
  }
  std::string name = to_narrow_string(volume, CP_UTF8);
  // With the backslash the name would mean the root directory of the volume; without it the name
  // opens the volume itself, as the lookups in find() need.
  if (!name.empty() && name.back() == '\\') name.pop_back();
  spdlog::debug("vol name: {}", name);
  return name;
}

}  // namespace

void BootDiskIds::find() {
  const std::string volume = windows_volume_name();
  if (volume.empty()) return;
  NvmeInfo nvme;
  // The two lookups are independent: a failure here only leaves the NQN out, and the WWID is still
  // read.
  if (dravo_os_nvme_get_info(volume, nvme) == 0) {
    spdlog::debug("got nqn {}", nvme.nqn);
    ids_.insert(nvme.nqn);
  }
  std::string wwid, model;
  std::uint64_t bytes = 0;
  bool media = false;
  // A disk without a designator has an empty WWID text, which names no disk.
  if (get_disk_identity(volume, wwid, model, bytes, media) == 0 && !wwid.empty()) {
    spdlog::debug("got wwid {}", wwid);
    ids_.insert(wwid);
  }
}

std::set<std::string> BootDiskIds::get() {
  if (ids_.empty()) find();
  return ids_;
}

std::set<std::string> get_boot_disk_ids() {
  // The language makes the construction of this object thread-safe, but not the fill in get(), so
  // callers still need their mutex.
  static BootDiskIds ids;
  return ids.get();
}
