// DeviceEventHandler: what the device-event thread reports, brought to the
// service. A disk that the operating system reports arriving or leaving is one
// of the system's virtual drives (its stored settings are applied again), a
// configured physical drive (hot-plug or hot-remove, DriveHotplug), or nothing
// to the RAID system; a configured NVMe drive that turns up under the
// operating system's driver goes back to the storage driver; the storage
// driver's own events hot-plug or hot-remove its drives.
//
//   DeviceEventHandler events(mutex, readiness, inventory, driver, notifier, hotplug,
//                             [this]() DRAVO_REQUIRES(service_lock) { KickGpuThread(false); });
//   events.disk_added(path);   // on the device-event thread
//
// Thread-safety: each entry point takes the service lock itself and relaunches
// the GPU kernels under it; the caller must not hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/drive_hotplug.h"
#include "server/core/service_readiness.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive_map.h"
#include "server/hw/driver/driver_channel.h"

class ResourceUpdateNotifier;

class DeviceEventHandler {
 public:
  // The service's kick that restarts the GPU kernels with the changed drives.
  using Relaunch = std::function<void()>;

  // Everything is the service's and outlives this object; the events are
  // ignored before the start (`readiness.started()`).
  DeviceEventHandler(ServiceMutex& mutex, const ServiceReadiness& readiness,
                     ServiceInventory& inventory,
                     DravoHandlePtr driver, std::shared_ptr<ResourceUpdateNotifier> notifier,
                     DriveHotplug& hotplug, Relaunch relaunch)
      : mutex_(mutex),
        readiness_(readiness),
        inventory_(inventory),
        driver_(std::move(driver)),
        notifier_(std::move(notifier)),
        hotplug_(hotplug),
        relaunch_(std::move(relaunch)) {}

  void disk_added(const std::string& path) DRAVO_EXCLUDES(service_lock);
  void disk_removed(const std::string& path) DRAVO_EXCLUDES(service_lock);
  void nvme_subsys_added(const std::string& identity) DRAVO_EXCLUDES(service_lock);
  // kind is a KernelEventType (kernel_event.h), name the controller's NQN.
  void kernel_event(std::int32_t kind, const std::string& name) DRAVO_EXCLUDES(service_lock);

 private:
  // A VD disk arrived at `physical_path`: protected groups read-only again,
  // the first-arrival preparations of the VD on that disk.
  void apply_vd_disk_settings(const std::string& physical_path) DRAVO_REQUIRES(service_lock);
  void relaunch() DRAVO_REQUIRES(service_lock) { relaunch_(); }

  ServiceMutex& mutex_;
  const ServiceReadiness& readiness_;
  ServiceInventory& inventory_;
  const DravoHandlePtr driver_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  DriveHotplug& hotplug_;
  const Relaunch relaunch_;
};
