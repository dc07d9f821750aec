// DravoService::CreateDG and DravoService::DeleteDG: drive groups made from
// unconfigured drives, and removed again once they hold no virtual drives.
#include <cerrno>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/drive_validation.h"
#include "server/core/operation_frame.h"
#include "server/core/pending_dg_destroys.h"
#include "server/base/task_group.h"
#include "server/store/event_db.h"

namespace {

constexpr OperationLog kCreateDgLog{"CreateDG: "};
constexpr OperationLog kDeleteDgLog{"DeleteDG: ", spdlog::level::warn};
constexpr OperationLog kNotLogged{"", spdlog::level::off};

// The second wipe lands on the last 4 KiB of a device that has exactly the
// 64 MiB metadata reserve behind its data sectors.
constexpr std::uint64_t kWipeBytes = 4096;
constexpr std::uint64_t kBackupGptSector = 131064;

// Zeroes the drive's primary and backup partition tables; the backup is not
// tried once the primary failed, nor on a drive without a metadata area,
// which has no reserve behind its data sectors to hold it.
int wipe_partition_tables(DravoPhysicalDrive& drive) {
  static const std::uint8_t zeros[kWipeBytes] = {};
  if (drive.internal_write(zeros, 0, kWipeBytes) != 0) return -EIO;
  if (drive.flags() & dvapi::PDF_NO_METADATA) return 0;
  if (drive.internal_write(zeros, (drive.sects() + kBackupGptSector) * 512, kWipeBytes) != 0)
    return -EIO;
  return 0;
}

// The drives of `pd_ids`, in request order, through the configuration's
// drive entries and the drive map.
grpc::Status look_up_members(const google::protobuf::RepeatedField<std::uint32_t>& pd_ids,
                             const dvapi::DravoConfig& config, const PhysicalDriveMap& drives,
                             ::PhysicalDriveList& members) {
  std::set<std::uint32_t> seen;
  for (const std::uint32_t pd_id : pd_ids) {
    const std::string id = std::to_string(pd_id);
    // One drive in two member places would mirror itself or hold two columns.
    if (!seen.insert(pd_id).second)
      return operation_failure(kCreateDgLog, grpc::StatusCode::INVALID_ARGUMENT,
                               "PD" + id + " listed more than once");
    const auto entry = config.pd_map_v3().find(static_cast<std::int32_t>(pd_id));
    if (entry == config.pd_map_v3().end())
      return operation_failure(kCreateDgLog, grpc::StatusCode::NOT_FOUND,
                               "Failed to get PD" + id + " guid");
    const auto drive = drives.find(entry->second.guid());
    if (drive == drives.end())
      return operation_failure(kCreateDgLog, grpc::StatusCode::NOT_FOUND,
                               "PD" + id + " not in physical_drives");
    spdlog::debug("Create DG disk[{}] with guid: {}", members.size(), drive->first);
    members.push_back(drive->second);
  }
  return grpc::Status::OK;
}

// Undoes a new group: its members leave it and get their records back, and
// its record goes.
void forget_new_dg(DravoDriveGroup& dg, ServiceInventory& inventory) DRAVO_REQUIRES(service_lock) {
  const ::PhysicalDriveList former = dg.members();
  dg.delete_dg();
  for (const auto& member : former) {
    spdlog::info("Restore PD{} state", member->pd_id());
    inventory.RecordPd(*member);
  }
  inventory.RemoveDgEntry(dg.dg_id());
}

}  // namespace

grpc::Status DravoService::CreateDG(const dvapi::DriveGroupCreateRequest& request,
                                    dvapi::DriveGroupCreateReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  if (inventory_.groups().size() >= kIpcDgSlots)
    return operation_failure(kNotLogged, grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "Only support four DGs currently");

  ::PhysicalDriveList members;
  if (grpc::Status refusal = look_up_members(request.pd_ids(), inventory_.config(), inventory_.drives(), members);
      !refusal.ok())
    return refusal;
  if (std::ostringstream why; !ValidateDriveGroupDrives(request.mode(), members, why))
    return operation_failure(kCreateDgLog, grpc::StatusCode::FAILED_PRECONDITION, why.str());

  TaskGroup wipes;
  for (const auto& member : members) wipes.Add([member] { return wipe_partition_tables(*member); });
  if (wipes.WaitAll() != 0)
    return operation_failure(kCreateDgLog, grpc::StatusCode::FAILED_PRECONDITION,
                             "Failed to clean PD GPT");

  const dvapi::DriveGroupConfig record =
      inventory_.AddDgEntry(request.mode(), request.init_type(), members);
  const int dg_id = record.dg_id();
  for (const auto& member : members) {
    member->join_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", member->pd_id(), dg_id);
  }
  auto dg = DravoDriveGroup::create(dg_id, record.mode(), record.block_num(), members, platform_.ipc_page,
                                    driver_, record.flags(), record.uuid(),
                                    static_cast<std::int64_t>(record.sync_pos()),
                                    request.init_type(), record.rebuild_speed(), true, drive_services());
  if (dg->start_dg() != 0) {
    forget_new_dg(*dg, inventory_);
    return operation_failure(kCreateDgLog, grpc::StatusCode::UNAVAILABLE,
                             "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }

  inventory_.RecordDg(*dg);
  RollbackList undo;
  // Unsaved, the group is undone; the driver's copy goes after the relaunch.
  undo.Push([this, &dg, dg_id] {
    service_lock.assert_held();
    forget_new_dg(*dg, inventory_);
    queue_dg_destroy(dg_id);
    KickGpuThread(false);
  });
  if (grpc::Status unsaved = commit_.CommitOrUndo(undo, kCreateDgLog); !unsaved.ok()) return unsaved;
  platform_.event_db->log_event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
  for (const auto& member : members) steps_->gpu_thread.ScheduleReset(member);
  inventory_.EnterDg(std::move(dg));
  KickGpuThread(false);
  reply.set_dg_id(dg_id);
  reply.set_dg_uuid(record.uuid());
  return grpc::Status::OK;
}

grpc::Status DravoService::DeleteDG(const dvapi::DriveGroupDeleteRequest& request,
                                    dvapi::DriveGroupDeleteReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;

  auto refuse = [&reply](std::uint32_t id, grpc::StatusCode code, std::string detail) {
    dvapi::FailedIDStatus* failed = reply.add_failed_dgs();
    failed->set_id(id);
    failed->set_code(static_cast<std::uint32_t>(code));
    failed->set_error_message(log_operation_failure(kDeleteDgLog, std::move(detail)));
  };
  std::vector<std::shared_ptr<DravoDriveGroup>> collected;
  std::set<std::uint32_t> collected_ids;
  for (const std::uint32_t id : request.dg_ids()) {
    const std::string name = "DG" + std::to_string(id);
    const auto found = inventory_.groups().find(static_cast<int>(id));
    // A repeat of a collected id answers as if that group were already deleted.
    if (found == inventory_.groups().end() || collected_ids.count(id) != 0) {
      refuse(id, grpc::StatusCode::NOT_FOUND, name + " not found");
    } else if (const auto vds = found->second->vds().size(); vds != 0) {
      refuse(id, grpc::StatusCode::FAILED_PRECONDITION,
             name + " still has " + std::to_string(vds) + "VD(s)");
    } else {
      collected.push_back(found->second);
      collected_ids.insert(id);
    }
  }
  if (collected.empty()) return grpc::Status::OK;

  for (const auto& dg : collected) {
    const int dg_id = dg->dg_id();
    for (const auto& member : inventory_.DropDg(*dg)) steps_->gpu_thread.ScheduleRelease(member);
    queue_dg_destroy(dg_id);
    platform_.event_db->log_event(kEventDgDeleted, {{"dg_id", std::to_string(dg_id)}});
  }
  // A group destroyed in the driver cannot come back: the deletion stays.
  const bool saved = commit_.Commit();
  KickGpuThread(false);
  return commit_answer(saved, kDeleteDgLog);
}
