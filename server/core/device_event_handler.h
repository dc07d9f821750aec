// DeviceEventHandler: what the device-event thread reports, brought to the
// service. A disk that the operating system reports arriving or leaving is one
// of the system's virtual drives (its stored settings are applied again), a
// configured physical drive (hot-plug or hot-remove, DriveHotplug), or nothing
// to the RAID system; a configured NVMe drive that turns up under the
// operating system's driver goes back to the storage driver; the storage
// driver's own events hot-plug or hot-remove its drives.
//
//   DeviceEventHandler events(inventory, driver, notifier, hotplug, gpu);
//   events.disk_added(path);   // on the device-event thread, under the service lock
//
// Thread-safety: every entry point requires `service_lock`, under which it
// relaunches the GPU kernels. The service takes it, and hands over only the
// events of a started service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/drive_hotplug.h"
#include "server/core/gpu_thread.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive_map.h"
#include "server/hw/driver/driver_channel.h"

class ResourceUpdateNotifier;

class DeviceEventHandler {
 public:
  // Everything is the service's and outlives this object; `gpu` relaunches
  // the kernels with the changed drives.
  DeviceEventHandler(ServiceInventory& inventory, DravoHandlePtr driver,
                     std::shared_ptr<ResourceUpdateNotifier> notifier, DriveHotplug& hotplug,
                     GpuThread& gpu)
      : inventory_(inventory),
        driver_(std::move(driver)),
        notifier_(std::move(notifier)),
        hotplug_(hotplug),
        gpu_(gpu) {}

  void disk_added(const std::string& path) DRAVO_REQUIRES(service_lock);
  void disk_removed(const std::string& path) DRAVO_REQUIRES(service_lock);
  // `identity` is the controller's NQN, trimmed.
  void nvme_subsys_added(const std::string& identity) DRAVO_REQUIRES(service_lock);
  // kind is a KernelEventType (kernel_event.h), name the controller's NQN, trimmed.
  void kernel_event(std::int32_t kind, const std::string& name) DRAVO_REQUIRES(service_lock);

 private:
  // A VD disk arrived at `physical_path`: protected groups read-only again,
  // the first-arrival preparations of the VD on that disk.
  void apply_vd_disk_settings(const std::string& physical_path) DRAVO_REQUIRES(service_lock);
  void relaunch() DRAVO_REQUIRES(service_lock);

  ServiceInventory& inventory_;
  const DravoHandlePtr driver_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  DriveHotplug& hotplug_;
  GpuThread& gpu_;
};
