// The managed-resources snapshot: every PD, DG and VD and the CC state as one
// message, the full picture the resource-change stream adds notices to. Taken
// under the service lock. Before a successful start there is no CC manager
// and no control page: the lists come from the maps, the page is not read, and
// the CC part holds the default setting with one empty task.
#include <cstdint>
#include <set>
#include <string>

#include "server/core/dravo_service.h"
#include "server/base/state_names.h"
#include "server/drive/virtual_drive.h"

namespace {

// The speed every fixed-speed attribute reports: "normal".
constexpr int kNormalSpeed = 4;

// Gives 0 for an id that is not in the map, which covers the -1 that SnapshotPds passes when there
// is no control page.
std::uint64_t dg_uuid_of(const DriveGroupMap& groups, int dg_id) {
  const auto it = groups.find(dg_id);
  return it == groups.end() ? 0 : it->second->uuid();
}

// Only rebuild_speed is read from the group; the remaining attributes are the same for every
// group.
void fill_dg_attrs(const DravoDriveGroup& dg, google::protobuf::Map<std::string, std::string>& attrs) {
  attrs["rebuild_speed"] = rebuild_speed_name(dg.rebuild_speed());
  for (const char* speed :
       {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
    attrs[speed] = rebuild_speed_name(kNormalSpeed);
  attrs["auto_failover"] = "DISABLE";
  attrs["spdk_bdev"] = "DISABLE";
}

}  // namespace

// Adds one record per drive. Values of the drive's group are looked up by dg_id for each drive, so
// the caller must hold the service lock to keep both maps still.
void DravoService::SnapshotPds(dvapi::ManagedResourcesInfo& info) const {
  const PhysicalDriveMap& drives = inventory_.drives();
  const DriveGroupMap& groups = inventory_.groups();
  const HotspareManager& spares = inventory_.hotspares();
  const IPCPage* page = platform_.ipc_page;
  // The GPU side writes the page at any time: one read serves every drive.
  const int rebuilding_dg = page ? ipc_load(page->progress_dg) : -1;
  // Looked up once, from the same single read of the page, so the id and the uuid in every drive's
  // record name the same group.
  const std::uint64_t rebuilding_dg_uuid = dg_uuid_of(groups, rebuilding_dg);
  for (const auto& [guid, drive] : drives) {
    dvapi::PhysicalDrive& pd = *info.add_pds();
    // A drive in no group, or one whose group is not in the map, gets dg_uuid 0 and a zero
    // dg_state. Its dg_id is still reported just as the drive holds it.
    const auto dg = groups.find(drive->dg_id());
    const bool in_dg = dg != groups.end();
    pd.set_uuid(drive->uuid());
    pd.set_pd_id(drive->pd_id());
    pd.set_dg_uuid(in_dg ? dg->second->uuid() : 0);
    pd.set_dg_id(drive->dg_id());
    pd.set_guid(guid);
    pd.set_slot_id(drive->led_slot_id());
    pd.set_state(static_cast<dvapi::PhysicalDriveState>(drive->state()));
    pd.set_type(static_cast<dvapi::PhysicalDriveType>(drive->pd_type()));
    pd.set_model(drive->model());
    pd.set_sector_num(drive->sects());
    pd.set_numa_node(drive->get_numa_node());
    pd.set_wearout(drive->smart().log[5]);            // percentage used
    pd.set_critical_warning(drive->smart().log[0]);
    pd.set_rebuild_cur_pos(static_cast<std::uint64_t>(drive->rebuild_pos()));
    const bool rebuilding = in_dg && drive->state() == dvapi::PDS_REBUILD;
    // Only a rebuilding member has a real end, its group's sync length. Any other drive reports
    // all ones (2^64 - 1) rather than 0, so its current position does not look as if it had passed
    // the end.
    pd.set_rebuild_end_pos(rebuilding ? dg->second->sync_sectors() : ~std::uint64_t{0});
    // This is the group read from the page's progress_dg, repeated in every record; it need not be
    // the group this drive belongs to.
    pd.set_rebuilding_dg_id(rebuilding_dg);
    pd.set_rebuilding_dg_uuid(rebuilding_dg_uuid);
    pd.set_dg_state(in_dg ? static_cast<dvapi::DriveGroupState>(dg->second->state())
                          : dvapi::DriveGroupState{});
    pd.set_dev_path(drive->dev_path());
    pd.set_is_locating((drive->flags() & dvapi::PDF_LOCATING) != 0);
    std::set<int> spare_for;
    // A result of 0 means that the drive has a hot-spare assignment; for any other result both
    // hot-spare fields keep their defaults.
    if (spares.get_dgs(guid, spare_for) == 0) {
      // An id of -1 in the set stands for all groups, and the uuid list then stays empty.
      // Otherwise ids without a group are passed over: {2, 5} with only DG5 in the map adds one
      // uuid.
      const bool global = spare_for.count(-1) != 0;
      pd.set_is_global_hotspare(global);
      if (!global)
        for (const int dg_id : spare_for)
          if (const auto served = groups.find(dg_id); served != groups.end())
            pd.add_hotspares(served->second->uuid());
    }
    pd.set_serial(drive->serial());
  }
}

void DravoService::SnapshotDgs(dvapi::ManagedResourcesInfo& info) const {
  const DriveGroupMap& groups = inventory_.groups();
  const IPCPage* page = platform_.ipc_page;
  const CCManager* manager = platform_.cc_manager.get();
  for (const auto& [dg_id, dg] : groups) {
    dvapi::DriveGroup& record = *info.add_dgs();
    record.set_uuid(dg->uuid());
    record.set_dg_id(dg_id);
    record.set_mode(static_cast<dvapi::DriveGroupMode>(dg->mode()));
    record.set_state(static_cast<dvapi::DriveGroupState>(dg->state()));
    record.set_block_num(dg->total_blocks());
    record.set_free_block_num(dg->free_blocks());
    record.set_used_block_num(dg->used_blocks());
    // Members are dereferenced without a null check, so a group in the map must have no empty
    // member slot while the service lock is free.
    for (const auto& member : dg->members()) record.add_pd_uuids(member->uuid());
    record.set_vd_num(static_cast<std::int32_t>(dg->vds().size()));
    fill_dg_attrs(*dg, *record.mutable_attrs());
    record.set_sync_cur_pos(static_cast<std::uint64_t>(dg->sync_pos()));
    record.set_sync_end_pos(dg->sync_sectors());
    // The id indexes a fixed array in the page, so it is checked first: the highest id that has a
    // slot is kIpcDgSlots - 1. A group beyond that, or a missing page, reports cc_running as
    // false.
    const bool in_page = page && dg_id >= 0 && dg_id < kIpcDgSlots;
    record.set_cc_running(in_page && ipc_load(page->current_dg_slots[dg_id].cc_policy) != 0);
    record.set_cc_error(manager && manager->has_dg_cc_error(static_cast<std::uint32_t>(dg_id)));
    // Constants for every group, not read from the drives.
    record.set_cur_vwc(true);
    record.set_saved_vwc(true);
  }
}

// Flattens the VDs of all groups into one list. A vd_id is a key within its own group only, so two
// records may share one; dg_id and vd_id together tell them apart.
void DravoService::SnapshotVds(dvapi::ManagedResourcesInfo& info) const {
  const DriveGroupMap& groups = inventory_.groups();
  for (const auto& [dg_id, dg] : groups) {
    for (const auto& [vd_id, vd] : dg->vds()) {
      dvapi::VirtualDrive& record = *info.add_vds();
      record.set_uuid(vd.uuid());
      record.set_vd_id(vd_id);
      record.set_dg_id(dg_id);
      record.set_dg_uuid(dg->uuid());
      record.set_block_num(vd.block_count());
      record.set_dev_path(vd.get_display_path(true));
      record.set_vd_state(static_cast<dvapi::DriveGroupState>(vd.get_state()));
    }
  }
}

void DravoService::SnapshotCc(dvapi::ManagedResourcesInfo& info) const {
  const CCManager* manager = platform_.cc_manager.get();
  const DriveGroupMap& groups = inventory_.groups();
  dvapi::ConsistencyCheck& cc = *info.mutable_cc_info();
  dvapi::ConsistencyCheckSetting& setting = *cc.mutable_setting();
  // Indexing the protobuf map creates the entry for key 0. This has to stay above the manager
  // check, as the early return relies on it to leave the one empty task in the reply.
  dvapi::ConsistencyCheckTaskInfo& task = (*cc.mutable_cur_tasks())[0];
  if (!manager) return;
  setting.set_schedule_mode(static_cast<dvapi::CCScheduleMode>(manager->schedule_mode()));
  setting.set_schedule_base_epoch(static_cast<std::int64_t>(manager->base_epoch()));
  setting.set_next_schedule_epoch(manager->next_schedule_epoch());
  setting.set_cc_policy(static_cast<dvapi::CCPolicy>(manager->policy()));
  // Every excluded id is listed, but a uuid only for groups that still exist, so the two lists can
  // differ in length and must not be matched by position. With {1, 4} excluded and DG4 gone, there
  // are two ids and one uuid.
  for (const std::uint32_t id : manager->excluded_dgs()) {
    setting.add_excluded_dg_ids(id);
    if (const auto dg = groups.find(static_cast<int>(id)); dg != groups.end())
      setting.add_excluded_dg_uuids(dg->second->uuid());
  }
  const dvapi::CCTask& current = manager->task();
  task.set_running(current.running());
  task.set_started_epoch(current.started_epoch());
  task.set_end_epoch(current.end_epoch());
  task.set_policy(current.policy());
  task.set_cur_idx(current.cur_idx());
  for (const dvapi::CCSubTask& subtask : current.sub_tasks()) {
    const auto dg = groups.find(static_cast<int>(subtask.dg_id()));
    if (dg == groups.end()) continue;  // its group was deleted since
    dvapi::ConsistencyCheckSubTask& record = *task.add_sub_tasks();
    record.set_dg_id(subtask.dg_id());
    record.set_dg_uuid(dg->second->uuid());
    record.set_cur_pos(subtask.cur_pos());
    record.set_end_pos(subtask.end_pos());
    record.set_started_epoch(subtask.started_epoch());
    record.set_end_epoch(subtask.end_epoch());
    record.set_aborted(subtask.aborted());
    record.set_nr_cc_errors(subtask.nr_cc_errors());
  }
}

// One lock spans all four parts, so they agree with each other: a group that a drive refers to
// cannot vanish before SnapshotDgs runs. The parts append to repeated fields and clear nothing, so
// the caller should pass an empty message.
void DravoService::ManagedResources(dvapi::ManagedResourcesInfo& info) {
  ServiceLock lock(service_mutex_);
  SnapshotPds(info);
  SnapshotDgs(info);
  SnapshotVds(info);
  SnapshotCc(info);
}
