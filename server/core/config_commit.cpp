#include "server/core/config_commit.h"

#include <string>

#include <spdlog/spdlog.h>

#include "server/base/resource_update_notifier.h"
#include "server/core/operation_frame.h"
#include "server/drive/drive_config_copies.h"
#include "server/drive/vouched_data.h"
#include "server/store/config_store.h"

bool ConfigCommit::Commit() {
  const bool saved = SaveConfig();
  // The change is live whether or not it reached the file.
  notifier_->NotifyResourceChange(
      {dvapi::DRAVO_PD, dvapi::DRAVO_DG, dvapi::DRAVO_VD, dvapi::DRAVO_CC});
  return saved;
}

// A failed copy to a drive does not fail the save (the file holds it, and
// the next save writes that drive again); a file that could not be written
// does, and so does a drive that could not flush data the record vouches for:
// the worker's retry saves once its internal I/O check has taken that drive out.
bool ConfigCommit::SaveConfig() {
  std::string record;
  // Each failure is logged where it happens; the store's lines once per failing streak.
  dvapi::DravoConfig& config = inventory_.mutable_config();
  if (flush_vouched_drives(inventory_.drives(), drives_vouched_anew(last_saved_, config)) < 0 ||
      save_config(config, &record, save_failing_ ? spdlog::level::debug : spdlog::level::err) < 0) {
    if (!save_failing_.exchange(true))
      spdlog::error("Configuration not saved; saving again on every worker pass until it succeeds");
    return false;
  }
  last_saved_ = config;
  // Logged there; the file holds the change whatever the copies' result.
  (void)DriveConfigCopies(inventory_.drives()).WriteCopies(config, record);
  if (save_failing_.exchange(false)) spdlog::info("Configuration saved again");
  return true;
}

grpc::Status ConfigCommit::CommitOrUndo(RollbackList& undo, const OperationLog& log) {
  const bool saved = Commit();
  if (saved)
    undo.Dismiss();
  else
    undo.Run();
  return commit_answer(saved, log);
}
