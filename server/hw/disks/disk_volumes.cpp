// The volumes of the system and the disks they lie on.
#include <algorithm>
#include <cstring>
#include <functional>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "platform/win32_volumes.h"
#include "server/hw/disks/volume_attributes.h"

namespace {

// The attempts follow one another without a pause.
constexpr int kLockAttempts = 5;

// Calls `visit` with every volume opened with the given access and flags;
// a volume that cannot be opened is logged and skipped.
void for_each_volume(plat::DWORD access, plat::DWORD flags,
                     const std::function<void(const std::string&, ScopedHandle)>& visit) {
  char name[1024];
  const plat::HANDLE find = plat::FindFirstVolumeA(name, sizeof name);
  // Without a first volume there is no search handle to close.
  if (find == plat::INVALID_HANDLE_VALUE) return;
  do {
    std::string volume = name;
    if (!volume.empty() && volume.back() == '\\') volume.pop_back();
    ScopedHandle handle = open_device(volume, access, flags);
    if (!handle.valid()) {
      spdlog::error("open {} failed. last error = 0x{:08X}", volume, plat::GetLastError());
      // In a do-while loop this jumps to the condition, so the search still moves on to the next
      // volume.
      continue;
    }
    // The visitor owns the handle from here on and may keep it beyond the loop.
    visit(volume, std::move(handle));
  } while (plat::FindNextVolumeA(find, name, sizeof name));
  plat::FindVolumeClose(find);
}

// The disk numbers of a volume's extents; false, after logging, when they cannot be read.
bool volume_disks(const std::string& name, plat::HANDLE volume,
                  std::vector<plat::DWORD>& numbers) {
  // Holds the header and the extent list that follows it, hence the alignment of the structure and
  // a size well above its own.
  alignas(plat::VOLUME_DISK_EXTENTS) std::uint8_t buffer[1024] = {};
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(volume, plat::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                             buffer, sizeof buffer, &got, nullptr)) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", name, plat::GetLastError());
    return false;
  }
  plat::DWORD count = 0;
  std::memcpy(&count, buffer, sizeof count);
  constexpr std::size_t kFirst = offsetof(plat::VOLUME_DISK_EXTENTS, Extents);
  // Keeps the loop within the buffer whatever count was reported. With the Win32 layout the list
  // starts at byte 8 and an extent takes 24, so (1024 - 8) / 24 allows 42 extents.
  count = std::min<plat::DWORD>(count, (sizeof buffer - kFirst) / sizeof(plat::DISK_EXTENT));
  for (plat::DWORD i = 0; i < count; ++i) {
    plat::DISK_EXTENT extent;
    std::memcpy(&extent, buffer + kFirst + i * sizeof extent, sizeof extent);
    // Appends without clearing, which lets disk_has_volume collect the disks of many volumes in
    // one vector. Two extents on the same disk add its number twice, which does not matter to
    // contains.
    numbers.push_back(extent.DiskNumber);
  }
  return true;
}

// Leaves `number` untouched on failure. Extents name disks by this same number, which makes the
// two comparable.
bool disk_number(plat::HANDLE disk, plat::DWORD& number) {
  plat::STORAGE_DEVICE_NUMBER record{};
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(disk, plat::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &record,
                             sizeof record, &got, nullptr))
    return false;
  number = record.DeviceNumber;
  return true;
}

bool contains(const std::vector<plat::DWORD>& numbers, plat::DWORD number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

}  // namespace

// Windows holds the lock only as long as the handle stays open, so the caller must keep it until
// the change to the disk is done.
void lock_volume(plat::HANDLE volume) {
  plat::DWORD got = 0;
  bool locked = false;
  for (int attempt = 0; attempt < kLockAttempts && !locked; ++attempt)
    locked = plat::DeviceIoControl(volume, plat::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got,
                                   nullptr);
  // Logged before the dismount, which could overwrite the last error of the failed lock.
  if (!locked) spdlog::warn("lock volume failed. last error = 0x{:08X}", plat::GetLastError());
  plat::DeviceIoControl(volume, plat::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
}

// Only opens the volumes and passes the handles to the caller; locking is a separate step, done by
// lock_volume on a handle.
std::vector<ScopedHandle> lock_disk_volumes(plat::HANDLE disk) {
  std::vector<ScopedHandle> volumes;
  plat::DWORD number = 0;
  if (!disk_number(disk, number)) return volumes;
  for_each_volume(plat::GENERIC_READ, 0, [&](const std::string& name, ScopedHandle volume) {
    std::vector<plat::DWORD> disks;
    // A volume that spans several disks counts for each of them, so one matching extent is enough.
    if (volume_disks(name, volume.get(), disks) && contains(disks, number))
      volumes.push_back(std::move(volume));
  });
  return volumes;
}

bool disk_has_volume(const std::string& disk_path) {
  std::vector<plat::DWORD> disks;
  // Reading the extents needs neither read nor write access, so the volumes are opened with access
  // 0.
  for_each_volume(0, plat::FILE_FLAG_BACKUP_SEMANTICS,
                  [&](const std::string& name, ScopedHandle volume) {
                    volume_disks(name, volume.get(), disks);
                  });
  const ScopedHandle disk = open_device(disk_path, plat::GENERIC_READ, 0);
  if (!disk.valid()) {
    spdlog::error("open {} failed. last error = 0x{:08X}", disk_path, plat::GetLastError());
    return true;
  }
  plat::DWORD number = 0;
  if (!disk_number(disk.get(), number)) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", disk_path, plat::GetLastError());
    return true;
  }
  // The disk's own number is compared with those of all extents collected above.
  return contains(disks, number);
}
