// DravoService::PDReplace: a new device takes a failed, offline or missing
// member's place and the GPU rebuilds it; when the new drive cannot be
// created the old one goes back.
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/drive_validation.h"
#include "server/core/operation_frame.h"

namespace {

constexpr OperationLog kReplaceLog{"PDReplace: "};
constexpr OperationLog kDgReplaceLog{"DGReplace: "};

// What the creation and the recovery need of drive `pd_id` as it leaves its group.
dvapi::PhysicalDriveConfig replaced_entry(const DravoPhysicalDrive& drive, int pd_id) {
  dvapi::PhysicalDriveConfig entry;
  entry.set_guid(drive.guid());
  entry.set_pd_id(pd_id);
  entry.set_pd_type(static_cast<dvapi::PhysicalDriveType>(drive.pd_type()));
  entry.set_flags(drive.flags());
  entry.set_timeout_ms(static_cast<std::uint32_t>(drive.timeout_ms()));
  entry.set_restricted_nr_sects(drive.restricted_sects());
  entry.set_uuid(drive.uuid());
  return entry;
}

}  // namespace

grpc::Status DravoService::PDReplace(const dvapi::PhysicalDriveReplaceRequest& request,
                                     dvapi::PhysicalDriveReplaceReply&) {
  PdReplacement plan;
  plan.text = TrimWhitespace(request.new_dev());
  plan.old_id = request.old_pd_id();
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  ServiceLock lock(service_mutex_);
  // Again under the lock: the service may have stopped while this call waited for it.
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  if (grpc::Status refusal = steps_->pd_replacer.Check(plan); !refusal.ok()) return refusal;
  const int old_id = plan.old_id;
  DravoDriveGroup& dg = *plan.dg;
  const int index = dg.remove_pd(*plan.old_drive);
  if (index < 0)
    return operation_failure(kDgReplaceLog, grpc::StatusCode::NOT_FOUND,
                             "Failed to remove PD" + std::to_string(old_id) + " from DG" +
                                 std::to_string(dg.dg_id()));

  // What the creation and the recovery need of the old drive, now out of its group.
  plan.old_entry = replaced_entry(*plan.old_drive, old_id);
  plan.doorbell_forwarding = plan.old_drive->doorbell_forwarding();
  plan.old_drive.reset();

  dvapi::PhysicalDriveDeleteParameter deletion;
  deletion.add_pd_ids(static_cast<std::uint32_t>(old_id));
  deletion.set_replace(true);
  dvapi::PhysicalDriveDeleteReply deletion_reply;
  if (grpc::Status deleted = steps_->pd_roster.Delete(deletion, deletion_reply); !deleted.ok()) {
    spdlog::error("PDReplace: Failed to delete PD{}", old_id);
    return deleted;
  }

  std::shared_ptr<DravoPhysicalDrive> made;
  const grpc::Status created = steps_->pd_replacer.CreateNew(plan, deletion, made);
  if (!made) {
    steps_->pd_replacer.RecoverOld(plan.old_entry, dg, index);
    return created;
  }
  dg.replace_pd_at(made, index);
  steps_->gpu_thread.ScheduleReset(made);
  // Saved before the kick starts the rebuild, as every other operation: a
  // crash in between finds the replacement in the file.
  inventory_.RecordDg(dg);
  const bool saved = commit_.Commit();
  KickGpuThread(false);
  spdlog::info("PD{}: Replace with {} successfully", old_id, plan.text);
  return commit_answer(saved, kReplaceLog);
}
