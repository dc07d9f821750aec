// VdChanges: the VD steps that change what the service holds: the deletion
// of one VD (DeleteVD's, and CreateVD's undo without its commit), and the
// attach and detach of a VD's stripe cache (EditVD's "stripecache"). The
// record, the group map and the stripe-cache maps are the service's; each
// change is saved through its commit.
//
//   VdChanges vds(commit, inventory, event_db);
//   if (!vds.Delete(dg, vd)) saved = false;   // under the service lock
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/drive/drive_group.h"

class DravoEventDB;
class ConfigCommit;

// The keys of a VD's created and deleted events.
std::map<std::string, std::string> vd_event_keys(int dg_id, int vd_id);

class VdChanges {
 public:
  // `events` is the event log the start opened; the rest outlives this object.
  VdChanges(ConfigCommit& commit, ServiceInventory& inventory, std::shared_ptr<DravoEventDB> events)
      : commit_(commit), inventory_(inventory), events_(std::move(events)) {}

  // Detaches the VD's cache, tears it down, commits and logs its event;
  // false when the commit could not write dravo.conf.
  bool Delete(DravoDriveGroup& dg, DravoVirtualDrive& vd) DRAVO_REQUIRES(service_lock);
  // The VD's record, disk and object go; `vd` is gone afterwards.
  void TearDown(DravoDriveGroup& dg, DravoVirtualDrive& vd) DRAVO_REQUIRES(service_lock);
  // Flushes the cache first unless `force`.
  grpc::Status DetachStripeCache(DravoVirtualDrive& vd, bool force) DRAVO_REQUIRES(service_lock);
  // `value` is the cache VD's disk path.
  grpc::Status AttachStripeCache(DravoVirtualDrive& vd, const std::string& value)
      DRAVO_REQUIRES(service_lock);

 private:
  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  const std::shared_ptr<DravoEventDB> events_;
};
