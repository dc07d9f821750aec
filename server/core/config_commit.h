// ConfigCommit: the save of the service's record. It flushes the drives whose
// data the record vouches for anew, writes dravo.conf, then the copies on the
// drives, and keeps the record the file holds and whether saves are failing;
// an operation's commit runs its undo steps when the file could not be
// written. The step classes that change the record are handed this object.
//
//   inventory.RecordPd(*pd);
//   commit.Commit();                                  // a change with no caller
//   return commit.CommitOrUndo(undo, kLog);           // a management operation
//
// Thread-safety: every call but save_failing requires `service_lock`, as the
// changes it saves do; the GPU thread saves while a kicker holds it.
#pragma once

#include <atomic>
#include <memory>

#include <grpcpp/support/status.h>

#include "dravoapi_private.pb.h"
#include "server/base/rollback_list.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"

class ResourceUpdateNotifier;
struct OperationLog;

class ConfigCommit {
 public:
  // The drives and the record are the service's and outlive this object; a
  // save raises the record's epoch.
  ConfigCommit(ServiceInventory& inventory,
               std::shared_ptr<ResourceUpdateNotifier> notifier)
      : inventory_(inventory), notifier_(std::move(notifier)) {}
  ConfigCommit(const ConfigCommit&) = delete;
  ConfigCommit& operator=(const ConfigCommit&) = delete;

  // Saves the record to its file and every eligible drive, then publishes one
  // full change notice. False when a drive could not flush the data the record
  // vouches for or dravo.conf could not be written: the change stays in memory
  // and every worker pass saves again until a save succeeds.
  bool Commit() DRAVO_REQUIRES(service_lock);
  // Commit's save alone, for the callers that publish their own changes: the
  // vouched data's flush, the file (save_config), then the copies on the
  // drives (DriveConfigCopies).
  bool SaveConfig() DRAVO_REQUIRES(service_lock);
  // A management operation's commit: OK when dravo.conf was written, the
  // undo steps dismissed; else the steps put the old state back (the retry
  // then saves that) and the answer is 13 kSaveFailedText, logged under `log`.
  grpc::Status CommitOrUndo(RollbackList& undo, const OperationLog& log)
      DRAVO_REQUIRES(service_lock);
  // Whether the last save failed (see Commit).
  bool save_failing() const { return save_failing_; }

 private:
  ServiceInventory& inventory_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  // Set by a save that failed, cleared by the next that wrote dravo.conf; the GPU thread saves too, while a kicker holds the service lock.
  std::atomic<bool> save_failing_{false};
  // The record dravo.conf holds since the last save that wrote it: what the
  // next save vouches for beyond it is flushed first (vouched_data.h).
  dvapi::DravoConfig last_saved_ DRAVO_GUARDED_BY(service_lock);
};
