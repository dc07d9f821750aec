// The device-event thread's events: disks that Windows reports arriving or
// leaving, NVMe controllers that turn up under its driver, and the storage
// driver's own drive events.
#include "server/core/device_event_handler.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "server/core/kernel_event.h"
#include "server/core/stripe_cache_key.h"
#include "server/core/vd_disk_preparation.h"
#include "server/base/resource_update_notifier.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/volume_attributes.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/sys/scoped_handle.h"
#include "server/store/sed_key_store.h"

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

void DeviceEventHandler::relaunch() { gpu_.Kick(false); }

void DeviceEventHandler::disk_added(const std::string& path) {
  const std::string physical_path = physical_drive_path_of(path);
  if (!physical_path.empty() && is_vd_disk_path(path)) apply_vd_disk_settings(physical_path);
  std::string identity;
  dvapi::PhysicalDriveType type = dvapi::PDT_UNKNOWN;
  if (get_pd_guid_by_devpath(path, identity, type) == 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", identity, path);
    if (type == dvapi::PDT_NVME_PCI) {
      // An inbox NVMe disk counts only when it is configured as a block device.
      spdlog::debug("event thread: got local nvme disk added");
      const std::string block_guid = kBlockDeviceGuidPrefix + path;
      if (!inventory_.drives().count(block_guid)) {
        spdlog::debug("ignore nvme disk");
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", identity, block_guid);
      identity = block_guid;
    }
    if (hotplug_.drive_added(identity, false)) relaunch();
  }
  spdlog::debug("{} exit", "DravoService::handle_disk_added");
}

void DeviceEventHandler::apply_vd_disk_settings(const std::string& physical_path) {
  for (auto& [dg_id, dg] : inventory_.groups()) {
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
      if (inventory_.TakeCleanOnArrival(key)) CleanVirtualDrive(vd);
      if (inventory_.TakeWriteCacheOnArrival(key)) EnableWriteBackCache(vd);
    }
  }
}

void DeviceEventHandler::disk_removed(const std::string& path) {
  for (const auto& [guid, drive] : inventory_.drives()) {
    if (drive->dev_path() != path) continue;
    if (drive->pd_type() == dvapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk removed event from NVMe-of disk");
      return;
    }
    // The key is copied: the hot-remove may not drop the map entry, but the
    // kick's relaunch works on the map.
    const std::string removed = guid;
    if (hotplug_.drive_removed(removed)) relaunch();
    spdlog::debug("event thread: guid '{}' ({}) got removed", removed, path);
    return;
  }
  spdlog::debug("{} exit", "DravoService::handle_disk_removed");
}

void DeviceEventHandler::nvme_subsys_added(const std::string& identity) {
  const auto found = inventory_.drives().find(identity);
  if (found == inventory_.drives().end() || found->second->pd_type() != dvapi::PDT_NVME_PCI) return;
  auto& drive = static_cast<NVMePCIDrive&>(*found->second);
  // The unlock goes through the drive's storage-driver slot. A drive that was
  // pulled holds none until the driver has taken it again; its hot-plug then
  // unlocks it, and hands it back when the key is refused: it is not taken
  // again until the configuration holds another key for it.
  drive.renew_key(config_get_sed_key(inventory_.config(), identity, 0));
  if (drive.key_refused()) return;
  if (drive.pd_slot() >= 0 && drive.sed_unlock() < 0) return;
  if (drive.doorbell_forwarding()) ioctl_forcekmem_set(*driver_, identity);
  bind_nqn(identity);
}

void DeviceEventHandler::kernel_event(std::int32_t kind, const std::string& name) {
  switch (kind) {
    case KE_DRIVE_ADDED:
      if (hotplug_.drive_added(name, true)) relaunch();
      break;
    case KE_DRIVE_REMOVED:
      if (hotplug_.drive_removed(name)) relaunch();
      break;
    case KE_DRIVE_RESET:
      spdlog::debug("{}", "DravoService::handle_pd_reset");
      break;
    case KE_DRIVE_ERROR:
      spdlog::debug("{}", "DravoService::handle_pd_error");
      break;
    default:
      break;
  }
}
