// DgEdits: DriveGroupEdit's attributes of one group: its rebuild speed, its
// members' locate LEDs, and the rescue and forced-online ways out of the
// failed state. Each change is saved through the service's CommitOrUndo and
// put back when the save fails; the kernels see it at the kick that follows.
//
//   DgEdits edits(commit, gpu, inventory, leds);
//   return edits.RebuildSpeed(dg, "high");   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/drive/drive_group.h"

class DravoLedManager;
class ConfigCommit;
class GpuThread;

class DgEdits {
 public:
  // Everything is the service's and outlives this object.
  DgEdits(ConfigCommit& commit, GpuThread& gpu, ServiceInventory& inventory, DravoLedManager& leds)
      : commit_(commit), gpu_(gpu), inventory_(inventory), leds_(leds) {}

  // `value` lowered: "low", "normal" or "high".
  grpc::Status RebuildSpeed(DravoDriveGroup& dg, const std::string& value)
      DRAVO_REQUIRES(service_lock);
  // "start" or "stop" for every member.
  grpc::Status Locating(DravoDriveGroup& dg, const std::string& value) DRAVO_REQUIRES(service_lock);
  // "rescue_mode" "on" and "marker" "forced_online".
  grpc::Status FailedGroupFlags(DravoDriveGroup& dg, const std::string& attr,
                                const std::string& value) DRAVO_REQUIRES(service_lock);

 private:
  ConfigCommit& commit_;
  GpuThread& gpu_;
  ServiceInventory& inventory_;
  DravoLedManager& leds_;
};
