// PdRoster: PDCreate's and DeletePD's steps under the service lock, which
// PDReplace's steps call holding it. Device texts become drives, each brought
// up in a task of its own on a loan of the lock; free drives leave, each torn
// down in a task of its own. The drive map, the record and the spares are the
// service's, the launch lists the GPU thread's; a call saves once through its commit, not
// at all for a replacement, whose own commit stores the outcome.
//
//   PdRoster roster(service, commit, drives, hotspares, config, gpu, platform);
//   return roster.Create(parameter, reply);   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <memory>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive_map.h"

class ConfigCommit;
class GpuThread;
class DravoEventDB;
class ServiceOperations;
struct DriveFactory;
struct PdCreation;

class PdRoster {
 public:
  // Everything is the service's and outlives this object. `events` is the
  // service's pointer, set once its start opened the event log.
  PdRoster(ServiceOperations& service, ConfigCommit& commit, ServiceInventory& inventory,
           GpuThread& gpu, const ServicePlatform& platform)
      : service_(service), commit_(commit), inventory_(inventory), gpu_(gpu), platform_(platform) {}

  grpc::Status Create(const dvapi::PhysicalDriveCreateParameter& parameter,
                      dvapi::PhysicalDriveCreateReply& reply) DRAVO_REQUIRES(service_lock);
  grpc::Status Delete(const dvapi::PhysicalDriveDeleteParameter& parameter,
                      dvapi::PhysicalDriveDeleteReply& reply) DRAVO_REQUIRES(service_lock);

 private:
  // One device's creation task, on its loan of the service lock: it touches
  // nothing but its slot.
  static int CreatePdTask(const DriveFactory& factory, PdCreation& slot)
      DRAVO_REQUIRES(service_lock);
  // Holds the last reference to a deleted drive: wipes, drops, hands back.
  static int DeletePdTask(std::shared_ptr<DravoPhysicalDrive> drive);

  ServiceOperations& service_;
  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  // Its launch lists must let a deleted drive go.
  GpuThread& gpu_;
  const ServicePlatform& platform_;
};
