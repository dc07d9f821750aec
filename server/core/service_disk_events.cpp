// DravoService::handle_disk_added and handle_disk_removed: a disk that Windows
// reports arriving or leaving is one of the system's virtual drives (its
// stored settings are applied again), a configured physical drive (hot-plug
// or hot-remove), or nothing to the RAID system.
#include <algorithm>
#include <cctype>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "server/core/dravo_service.h"
#include "server/core/vd_disk_preparation.h"
#include "server/base/resource_update_notifier.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/volume_attributes.h"
#include "server/hw/sys/scoped_handle.h"

namespace {

// What the system's own virtual-drive disks carry in their lower-cased path.
constexpr const char* kVdDiskPathText = "scsi#disk&ven_dravo&prod_virtual_drive";
constexpr const char* kBlockDeviceGuidPrefix = "dravo.blk:";

// "\\.\PHYSICALDRIVE<n>" of the disk at `path`, or empty when it cannot be read.
std::string physical_drive_path_of(const std::string& path) {
  const ScopedHandle disk = open_device(path, plat::GENERIC_READ, 0);
  if (!disk.valid()) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, plat::GetLastError());
    return {};
  }
  plat::STORAGE_DEVICE_NUMBER number{};
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(disk.get(), plat::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                             sizeof number, &got, nullptr)) {
    spdlog::debug("Failed to get drive number. LastError={}", plat::GetLastError());
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
}

bool is_vd_disk_path(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path.find(kVdDiskPathText) != std::string::npos;
}

}  // namespace

void DravoService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "DravoService::handle_disk_added", path);
  ServiceLock lock(service_mutex_);
  if (!initialized_) return;
  const std::string physical_path = physical_drive_path_of(path);
  if (!physical_path.empty() && is_vd_disk_path(path)) ApplyVdDiskSettings(physical_path);
  std::string identity;
  dvapi::PhysicalDriveType type = dvapi::PDT_UNKNOWN;
  if (get_pd_guid_by_devpath(path, identity, type) == 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (type == dvapi::PDT_NVME_PCI) {
      // An inbox NVMe disk counts only when it is configured as a block device.
      spdlog::debug("event thread: got local nvme disk added");
      const std::string block_guid = kBlockDeviceGuidPrefix + path;
      if (!physical_drives_.count(block_guid)) {
        spdlog::debug("ignore nvme disk");
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", identity, block_guid);
      identity = block_guid;
    }
    if (drive_hotplug_.drive_added(identity, false)) KickGpuThread(false);
  }
  spdlog::debug("{} exit", "DravoService::handle_disk_added");
}

void DravoService::ApplyVdDiskSettings(const std::string& physical_path) {
  for (auto& [dg_id, dg] : drive_groups_) {
    const bool protect = (dg->flags() & (dvapi::DGF_READONLY | dvapi::DGF_RESCUE)) != 0;
    for (auto& [vd_id, vd] : dg->vds()) {
      vd.refresh_dev_path();
      notifier_->NotifyResourceChange({dvapi::DRAVO_VD});
      if (protect) {
        // Whichever disk arrived, every VD of a protected group is read-only again.
        if (set_disk_readonly(vd.get_dev_path(), true) < 0)
          spdlog::warn("Failed to set readonly {} of DG{}/VD{}", true, dg_id, vd_id);
        continue;
      }
      if (vd.get_dev_path() != physical_path) continue;
      const int key = stripe_cache_key(dg_id, vd_id);
      if (clean_on_arrival_.erase(key)) CleanVirtualDrive(vd);
      if (write_cache_on_arrival_.erase(key)) EnableWriteBackCache(vd);
    }
  }
}

void DravoService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "DravoService::handle_disk_removed", path);
  ServiceLock lock(service_mutex_);
  if (!initialized_) return;
  for (const auto& [guid, drive] : physical_drives_) {
    if (drive->dev_path() != path) continue;
    if (drive->pd_type() == dvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
      return;
    }
    // The key is copied: the hot-remove may not drop the map entry, but the
    // kick's relaunch works on the map.
    const std::string removed = guid;
    if (drive_hotplug_.drive_removed(removed)) KickGpuThread(false);
    spdlog::debug("event thread: guid '{}' ({}) got removed", removed, path);
    return;
  }
  spdlog::debug("{} exit", "DravoService::handle_disk_removed");
}
