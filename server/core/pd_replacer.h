// PdReplacer: PDReplace's steps under the service lock. The refusals check a
// replacement before anything changes; the new drive is created in the old
// one's place once the old one is deleted (PdRoster, replace flag); the
// recovery puts the old drive back at its member index when that failed.
// The maps, the record and the driver handle are the service's.
//
//   PdReplacement plan{.text = "nqn...", .old_id = 3};
//   if (grpc::Status refusal = replacer.Check(plan); !refusal.ok()) return refusal;
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/drive_factory.h"
#include "server/core/service_inventory.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive_map.h"
#include "server/hw/driver/driver_channel.h"

class ConfigCommit;
class PdRoster;

// A replacement as its steps learn it: the request, then what the refusals
// found, then what the old drive leaves behind.
struct PdReplacement {
  std::string text;  // the new device as asked for, trimmed
  int old_id = -1;
  std::string guid, dev_path;
  int type = 0;
  std::shared_ptr<DravoPhysicalDrive> old_drive;
  std::shared_ptr<DravoDriveGroup> dg;
  bool no_metadata = false;
  std::uint64_t member_sectors = 0;  // taken before the old member leaves
  // Of the old drive, once it left its group.
  dvapi::PhysicalDriveConfig old_entry;
  bool doorbell_forwarding = false;
};

class PdReplacer {
 public:
  // `factory` is over what the start opened; the rest is the service's and
  // outlives this object.
  PdReplacer(DriveFactory factory, ConfigCommit& commit, PdRoster& roster,
             ServiceInventory& inventory, DravoHandlePtr driver)
      : factory_(std::move(factory)), commit_(commit), roster_(roster), inventory_(inventory),
        driver_(std::move(driver)) {}

  // The refusals fill `plan` and change nothing.
  grpc::Status Check(PdReplacement& plan) DRAVO_REQUIRES(service_lock);
  // Answers with the drive made, or null on a failure, whose status it
  // returns; a drive too small is deleted again with `deletion`.
  grpc::Status CreateNew(const PdReplacement& plan,
                         const dvapi::PhysicalDriveDeleteParameter& deletion,
                         std::shared_ptr<DravoPhysicalDrive>& made) DRAVO_REQUIRES(service_lock);
  // The old drive back at member `index` of `dg`, committed.
  void RecoverOld(const dvapi::PhysicalDriveConfig& old_entry, DravoDriveGroup& dg, int index)
      DRAVO_REQUIRES(service_lock);

 private:
  const DriveFactory factory_;
  ConfigCommit& commit_;
  PdRoster& roster_;
  ServiceInventory& inventory_;
  const DravoHandlePtr driver_;
};
