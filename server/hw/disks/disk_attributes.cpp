// The read-only and offline attributes of a disk.
#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "platform/win32_volumes.h"
#include "server/hw/disks/volume_attributes.h"
#include <cerrno>

namespace {

// The disk and its volumes, open for one attribute operation.
struct OpenDisk {
  ScopedHandle disk;
  std::vector<ScopedHandle> volumes;
};

// Any failure to open the disk becomes -EAGAIN, with the Win32 error only in the debug log. The
// volumes are collected once here, so the later lock and unlock passes work on the same handles.
int open_disk_with_volumes(const std::string& path, OpenDisk& open) {
  open.disk = open_device(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (!open.disk.valid()) {
    spdlog::debug("failed to open devpath[{}] LastError={}", path, plat::GetLastError());
    return -EAGAIN;
  }
  open.volumes = lock_disk_volumes(open.disk.get());
  return 0;
}

void lock_all(const std::vector<ScopedHandle>& volumes) {
  for (const ScopedHandle& volume : volumes) lock_volume(volume.get());
}

void unlock_all(const std::vector<ScopedHandle>& volumes) {
  for (const ScopedHandle& volume : volumes) {
    // The byte count is not used, but DeviceIoControl requires the pointer when no OVERLAPPED is
    // given.
    plat::DWORD got = 0;
    plat::DeviceIoControl(volume.get(), plat::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got,
                          nullptr);
    plat::GetLogicalDrives();
  }
}

// One attribute change; a refusal is only logged. `what` is the message's
// text between the path and the error ("readonly", "offline", ...).
void change(const OpenDisk& open, const std::string& path, plat::DWORDLONG attribute, bool set,
            const char* verb, const char* what) {
  // The last error is read in the same statement that reports the refusal, before another Win32
  // call can replace it.
  if (!set_disk_attributes(open.disk.get(), attribute, set))
    spdlog::error("{} {} {} failed. last error = 0x{:08X}", verb, path, what, plat::GetLastError());
}

// Volumes locked and dismounted around one change, then unlocked.
void change_locked(const OpenDisk& open, const std::string& path, plat::DWORDLONG attribute,
                   const char* what) {
  lock_all(open.volumes);
  change(open, path, attribute, true, "Set", what);
  unlock_all(open.volumes);
}

}  // namespace

// The mask picks the bits to change and Attributes gives their new values. To set read-only both
// hold the read-only bit; to clear it the mask holds the bit and Attributes is 0. Bits outside the
// mask keep their state.
bool set_disk_attributes(plat::HANDLE disk, plat::DWORDLONG mask, bool set) {
  plat::SET_DISK_ATTRIBUTES request{};
  request.Version = sizeof request;
  // Not persistent: the change does not outlast a restart of the system.
  request.Persist = 0;
  request.Attributes = set ? mask : 0;
  request.AttributesMask = mask;
  plat::DWORD got = 0;
  return plat::DeviceIoControl(disk, plat::IOCTL_DISK_SET_DISK_ATTRIBUTES, &request,
                               sizeof request, nullptr, 0, &got, nullptr);
}

// A return of 0 means that the disk could be opened, not that the attribute changed, since
// change() only logs a refusal.
int set_disk_readonly(const std::string& disk_path, bool read_only) {
  OpenDisk open;
  if (const int rc = open_disk_with_volumes(disk_path, open); rc < 0) return rc;
  if (read_only) {
    change_locked(open, disk_path, plat::DISK_ATTRIBUTE_READ_ONLY, "readonly");
  } else {
    // The attribute is cleared before the volumes go through lock and unlock, so that a volume
    // mounted again afterwards finds the disk writable.
    change(open, disk_path, plat::DISK_ATTRIBUTE_READ_ONLY, false, "Clear", "readonly");
    lock_all(open.volumes);
    unlock_all(open.volumes);
  }
  return 0;
}

int set_disk_offline(const std::string& disk_path, bool offline) {
  OpenDisk open;
  if (const int rc = open_disk_with_volumes(disk_path, open); rc < 0) return rc;
  if (offline) {
    // Going offline takes two separate rounds of lock, change and unlock, read-only first. The
    // offline round runs even if the read-only one was refused.
    change_locked(open, disk_path, plat::DISK_ATTRIBUTE_READ_ONLY, "readonly");
    change_locked(open, disk_path, plat::DISK_ATTRIBUTE_OFFLINE, "offline");
  } else {
    // Undoes both attributes, read-only first, so that the disk is already writable when it comes
    // online. The volumes are not locked on this path.
    change(open, disk_path, plat::DISK_ATTRIBUTE_READ_ONLY, false, "Clear", "readonly");
    change(open, disk_path, plat::DISK_ATTRIBUTE_OFFLINE, false, "Set", "online");
  }
  return 0;
}
