// PdEdits: PhysicalDriveEdit's attributes of one drive: its marker, its
// hot-spare assignment and its locate LED. The record, the group map and the
// spares are the service's, the launch lists the GPU thread's; a change that reaches no
// kernel is put back when its save fails (CommitOrUndo), a member's marker
// change is kept and kicked.
//
//   PdEdits edits(commit, gpu, inventory, leds);
//   return edits.Marker(drive, "online");   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive_map.h"

class DravoLedManager;
class ConfigCommit;
class GpuThread;

class PdEdits {
 public:
  // Everything is the service's and outlives this object.
  PdEdits(ConfigCommit& commit, GpuThread& gpu, ServiceInventory& inventory, DravoLedManager& leds)
      : commit_(commit), gpu_(gpu), inventory_(inventory), leds_(leds) {}

  // A marker name (parse_pd_marker).
  grpc::Status Marker(const std::shared_ptr<DravoPhysicalDrive>& drive, const std::string& val)
      DRAVO_REQUIRES(service_lock);
  // "none", "global" or a list of group ids.
  grpc::Status Hotspare(const std::shared_ptr<DravoPhysicalDrive>& drive, const std::string& val)
      DRAVO_REQUIRES(service_lock);
  // "start" or "stop".
  grpc::Status Locating(DravoPhysicalDrive& drive, const std::string& val)
      DRAVO_REQUIRES(service_lock);

 private:
  ConfigCommit& commit_;
  GpuThread& gpu_;
  ServiceInventory& inventory_;
  DravoLedManager& leds_;
};
