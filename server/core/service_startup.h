// ServiceStartup: the service's bring-up from its stored record. It opens the
// event log and the consistency checks' manager, applies the GPU mode
// settings, opens the GPU and its page and configures the LEDs (Prepare);
// then it brings up every stored drive, builds the groups and their VDs and
// pairs the stripe caches (BuildFromRecord). Each step that opens something
// pushes its undo onto the service's list, which Shutdown runs last. The
// objects it opens and builds are the service's, handed in at construction.
//
//   ServiceStartup startup({.undo = *rollback_list_, .platform = platform_, ...});
//   if (int rc = startup.Prepare(); rc < 0) return rc;            // under the service lock
//   if (int rc = startup.BuildFromRecord(drive_factory(), drive_services(), gpu); rc < 0) ...
//
// Thread-safety: every entry point requires `service_lock`. The drives come
// up in tasks of their own on a loan of it (ServiceLockLoan).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "dravoapi_private.pb.h"
#include "server/base/rollback_list.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/core/service_readiness.h"
#include "server/core/drive_factory.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_services.h"
#include "server/drive/physical_drive_map.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"

class CCManager;
class DMASpace;
class DravoEventDB;
class DravoLedManager;
class GPUDevice;
class GpuThread;
class ResourceUpdateNotifier;
struct IPCPage;

class ServiceStartup {
 public:
  // What start-up opens, fills in or builds: all the service's, outliving this object.
  struct Service {
    RollbackList& undo;
    // Filled in by Prepare; its undo empties it again.
    ServicePlatform& platform;
    // What the checks' manager tells of its changes.
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    // The reboots a GPU mode change asks for; set, they fail the start.
    ServiceReadiness& readiness;
    DravoHandlePtr driver;
    DravoLedManager& leds;
    // The drives, groups, record and pairs the start fills in.
    ServiceInventory& inventory;
  };

  explicit ServiceStartup(const Service& service) : service_(service) {}

  // The event log, the checks' manager, the GPU mode settings, the GPU and
  // its page, the LEDs, then the settle before the drives come up. 0 or the
  // code the start fails with.
  int Prepare() DRAVO_REQUIRES(service_lock);
  // The stored drives, each made by `factory` in a task of its own and
  // entered in the map, in the record's order, also when a task failed; then
  // the groups, handed `services`, with their VDs and the stripe-cache pairs;
  // `gpu`'s launch list takes the members to reset before the first launch.
  // 0 or the code the start fails with; stored records that break the
  // invariants give -5.
  int BuildFromRecord(const DriveFactory& factory, const DriveServices& services, GpuThread& gpu)
      DRAVO_REQUIRES(service_lock);
  // Takes down the groups and pairs a failed start built, stopping the groups
  // in the driver; the drives are the caller's to release.
  void ReleaseBuilt() DRAVO_REQUIRES(service_lock);

 private:
  // The record's stamp that each drive's stored copy is checked against.
  struct MetadataStamp {
    std::uint64_t epoch;
    std::uint64_t uuid_high;
    std::uint64_t uuid_low;
  };

  // One stored drive's bring-up, a task of the start on its loan of the
  // service lock: the drive goes into the task's own slot.
  static int InitPdTask(const DriveFactory& factory, const dvapi::PhysicalDriveConfig& entry,
                        bool empty_key_stored, const MetadataStamp& stamp,
                        std::shared_ptr<DravoPhysicalDrive>& slot) DRAVO_REQUIRES(service_lock);
  int OpenEventLogAndChecks() DRAVO_REQUIRES(service_lock);
  int ApplyGpuModeSettings() DRAVO_REQUIRES(service_lock);
  int OpenGpu() DRAVO_REQUIRES(service_lock);
  void ResetIpcPage() DRAVO_REQUIRES(service_lock);
  void ApplyLedConfig() DRAVO_REQUIRES(service_lock);
  int InitPhysicalDrives(const DriveFactory& factory) DRAVO_REQUIRES(service_lock);
  // Each VD whose entry names a stripe cache goes into `stored_pairs` under
  // the cache's stripe_cache_key; the pairs are made once every group is built.
  int BuildDriveGroups(const DriveServices& services, GpuThread& gpu,
                       ServiceInventory::StripeCacheMap& stored_pairs) DRAVO_REQUIRES(service_lock);
  int BuildDriveGroup(const dvapi::DriveGroupConfig& entry, const DriveServices& services,
                      GpuThread& gpu, ServiceInventory::StripeCacheMap& stored_pairs)
      DRAVO_REQUIRES(service_lock);
  void PairStripeCaches(const ServiceInventory::StripeCacheMap& stored_pairs)
      DRAVO_REQUIRES(service_lock);

  const Service service_;
};
