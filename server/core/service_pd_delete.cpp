// DravoService::DeletePD: free drives leave the service, each torn down by
// its own deletion task.
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/base/task_group.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/core/config_records.h"
#include "server/store/event_db.h"

namespace {

constexpr OperationLog kDeletePdLog{"DeletePD: ", spdlog::level::warn};

// A launch list that still held the drive would keep it alive past its task,
// which must release it before the controller goes back to the OS.
void forget_queued_drive(const DravoPhysicalDrive& drive, PhysicalDriveList& pds_to_init,
                         PhysicalDriveList& pds_to_release) DRAVO_REQUIRES(service_lock) {
  const auto same = [&drive](const std::shared_ptr<DravoPhysicalDrive>& queued) {
    return queued.get() == &drive;
  };
  std::erase_if(pds_to_init, same);
  std::erase_if(pds_to_release, same);
}

// Holds the last reference to a deleted drive: wipes, drops, hands back.
int delete_pd_task(std::shared_ptr<DravoPhysicalDrive> drive) {
  const std::string guid = drive->guid();
  (void)drive->WipeMetadata();  // logged there; the drive leaves regardless
  drive.reset();  // the kind's destructor releases the drive in the driver
  unbind_nqn(guid);
  return 0;
}

}  // namespace

grpc::Status DravoService::DeletePD(const dvapi::PhysicalDriveDeleteParameter& parameter,
                                    dvapi::PhysicalDriveDeleteReply& reply) {
  ServiceLock lock(service_mutex_);
  return DeletePds(parameter, reply);
}

grpc::Status DravoService::DeletePds(const dvapi::PhysicalDriveDeleteParameter& parameter,
                                     dvapi::PhysicalDriveDeleteReply& reply) {
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  std::vector<std::uint32_t> deleted;
  std::vector<std::shared_ptr<DravoPhysicalDrive>> leaving;
  for (const std::uint32_t id : parameter.pd_ids()) {
    const auto refuse = [&](grpc::StatusCode code, std::string detail) {
      dvapi::FailedIDStatus& failed = *reply.add_failed_pds();
      failed.set_id(id);
      failed.set_code(code);
      failed.set_error_message(log_operation_failure(kDeletePdLog, std::move(detail)));
    };
    const std::string pd_text = "PD" + std::to_string(id);
    std::string guid;
    if (config_get_pd_guid(*config_, static_cast<int>(id), guid) < 0) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_text + " not in dravo config");
      continue;
    }
    const auto entry = physical_drives_.find(guid);
    if (entry == physical_drives_.end()) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_text + " not in physical_drives");
      continue;
    }
    if (entry->second->flags() & dvapi::PDF_USED) {
      refuse(grpc::StatusCode::FAILED_PRECONDITION,
             pd_text + " is still used by DG" + std::to_string(entry->second->dg_id()));
      continue;
    }
    hotspare_manager_.remove_pd(guid);
    forget_queued_drive(*entry->second, pds_to_init_, pds_to_release_);
    config_remove_pd(*config_, static_cast<int>(id));
    deleted.push_back(id);
    leaving.push_back(std::move(entry->second));
    physical_drives_.erase(entry);
    hotspare_manager_.save();
  }
  // The record stops naming the drives before they lose their copies: a cut
  // in between leaves each whole on its drive, in the record or gone from it.
  // A replacement stores its outcome once, when the group holds the new
  // member. The drives leave whether saved or not: an unsaved deletion stays
  // for the retry. A call that deleted nothing changed nothing to write.
  const bool saved = parameter.replace() || deleted.empty() || Commit();
  TaskGroup tasks;
  for (std::shared_ptr<DravoPhysicalDrive>& drive : leaving)
    tasks.Add([drive = std::move(drive)]() mutable { return delete_pd_task(std::move(drive)); });
  tasks.WaitAll();  // what a task fails at is only logged
  for (const std::uint32_t id : deleted)
    event_db_->log_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
  return commit_answer(saved, kDeletePdLog);
}
