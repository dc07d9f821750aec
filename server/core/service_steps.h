// ServiceSteps: the classes that carry out the service's operations and run
// its threads, built by the start once it has opened the platform, and handed
// what it opened by value: the event log, the checks' manager, the GPU
// objects and the page, and a drive factory over them. The service holds one
// while it runs; the stop and a failed start drop it, with the references it
// held to the platform and to drives on the launch lists.
//
//   if (int rc = startup_.Prepare(); rc < 0) return rc;
//   steps_ = std::make_unique<ServiceSteps>(owners, platform_, drive_factory());
//   return steps_->pd_roster.Create(parameter, reply);   // under the service lock
//
// Thread-safety: the steps' own rules; every step requires `service_lock`.
#pragma once

#include <memory>

#include "server/base/service_lock.h"
#include "server/core/config_commit.h"
#include "server/core/device_event_handler.h"
#include "server/core/dg_edits.h"
#include "server/core/drive_factory.h"
#include "server/core/drive_hotplug.h"
#include "server/core/gpu_thread.h"
#include "server/core/health_checks.h"
#include "server/core/pd_edits.h"
#include "server/core/pd_replacer.h"
#include "server/core/pd_roster.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/core/vd_changes.h"
#include "server/core/worker_thread.h"
#include "server/hw/driver/driver_channel.h"

class DravoLedManager;
class ResourceUpdateNotifier;

// The service's objects that own the state the steps change; each outlives the steps.
struct ServiceOwners {
  ServiceMutex& mutex;
  ConfigCommit& commit;
  ServiceInventory& inventory;
  DravoHandlePtr driver;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  DravoLedManager& leds;
  int cpu_count;
};

struct ServiceSteps {
  ServiceSteps(const ServiceOwners& owners, const ServicePlatform& platform,
               const DriveFactory& factory);
  ServiceSteps(const ServiceSteps&) = delete;
  ServiceSteps& operator=(const ServiceSteps&) = delete;

  GpuThread gpu_thread;
  HealthChecks health_checks;
  DriveHotplug drive_hotplug;
  DeviceEventHandler device_events;
  WorkerThread worker_thread;
  PdRoster pd_roster;
  PdReplacer pd_replacer;
  PdEdits pd_edits;
  DgEdits dg_edits;
  VdChanges vd_changes;
};
