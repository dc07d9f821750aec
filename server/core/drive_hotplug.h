// DriveHotplug: a configured drive that went missing comes back into service,
// or one that is gone is taken out. It works on the service's drive and group
// maps and its record, which the service hands in, queues drives on the GPU
// thread's launch lists, and saves each change through the service's commit.
//
//   DriveHotplug hotplug(commit, inventory, event_db, gpu);
//   if (hotplug.drive_added(guid, true)) gpu.Kick(false);   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`, which guards what
// it works on.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive_map.h"

class DravoEventDB;
class ConfigCommit;
class GpuThread;

class DriveHotplug {
 public:
  // `events` is the event log the start opened; the rest outlives this object.
  DriveHotplug(ConfigCommit& commit, ServiceInventory& inventory,
               std::shared_ptr<DravoEventDB> events, GpuThread& gpu)
      : commit_(commit), inventory_(inventory), events_(std::move(events)), gpu_(gpu) {}

  // True when the GPU kernels must be restarted, which the caller does.
  bool drive_added(const std::string& guid, bool from_driver_event) DRAVO_REQUIRES(service_lock);
  bool drive_removed(const std::string& guid) DRAVO_REQUIRES(service_lock);

 private:
  void log_pd_event(int code, const DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);

  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  const std::shared_ptr<DravoEventDB> events_;
  // Its launch lists take the drives to reset and to release.
  GpuThread& gpu_;
};
