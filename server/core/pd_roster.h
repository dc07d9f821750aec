// PdRoster: PDCreate's and DeletePD's steps under the service lock, which
// PDReplace's steps call holding it. Device texts become drives, each brought
// up in a task of its own on a loan of the lock; free drives leave, each torn
// down in a task of its own. The drive map, the record and the spares are the
// service's, the launch lists the GPU thread's; a call saves once through its commit, not
// at all for a replacement, whose own commit stores the outcome.
//
//   PdRoster roster(factory, commit, inventory, gpu, event_db);
//   return roster.Create(parameter, reply);   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <memory>
#include <utility>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/drive_factory.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive_map.h"

class ConfigCommit;
class GpuThread;
class DravoEventDB;
struct PdCreation;

class PdRoster {
 public:
  // `factory` and `events` are over what the start opened; the rest is the
  // service's and outlives this object.
  PdRoster(DriveFactory factory, ConfigCommit& commit, ServiceInventory& inventory,
           GpuThread& gpu, std::shared_ptr<DravoEventDB> events)
      : factory_(std::move(factory)), commit_(commit), inventory_(inventory), gpu_(gpu),
        events_(std::move(events)) {}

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

  const DriveFactory factory_;
  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  // Its launch lists must let a deleted drive go.
  GpuThread& gpu_;
  const std::shared_ptr<DravoEventDB> events_;
};
