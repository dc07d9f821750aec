// The worker's health checks. Each runs under the service lock and answers
// whether the kernels must be relaunched to see what it changed.
#include "server/core/health_checks.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/base/resource_update_notifier.h"
#include "server/base/state_names.h"
#include "server/core/cc_scheduler.h"
#include "server/core/config_commit.h"
#include "server/core/gpu_thread.h"
#include "server/gpu/abi/drive_instance_state.h"
#include "server/gpu/abi/ipc_handshake.h"

// Each check stands left of the ||, so it runs even when an earlier one has already found a
// change. The reported failures come before the hot-spare swap, so a member they take out can be
// replaced in the same pass. A drive marked offline by the last check meets the swap on the next
// pass.
bool HealthChecks::RunAll(std::uint64_t pass) {
  bool changed = CheckGpuReportedFailures();
  changed = UpdateRebuildProgress() || changed;
  changed = ReplaceFailedWithHotspare() || changed;
  changed = TickConsistencyCheck() || changed;
  changed = PollSmart(pass) || changed;
  changed = CheckInternalIoFailures() || changed;
  return changed;
}

// Both answers are dropped, so no relaunch is asked for here. CheckInternalIoFailures still saves
// the drives it marks and queues their release.
void HealthChecks::WatchDrives(std::uint64_t pass) {
  PollSmart(pass);
  CheckInternalIoFailures();
}

// The record is updated before the commit, so that the commit covers the change.
void HealthChecks::SaveDriveChange(const DravoPhysicalDrive& drive) {
  inventory_.RecordPd(drive);
  commit_.Commit();
}

bool HealthChecks::CheckGpuReportedFailures() {
  bool changed = false;
  for (auto& [guid, pd] : inventory_.drives()) {
    const int slot = pd->pd_slot();
    // Drives outside a group or already inactive are skipped, so a report that still stands on the
    // page is not handled again. The slot bounds keep the index below inside pd_slot_state.
    if (pd->dg_id() < 0 || !pd_state_is_active(pd->state()) || slot < 0 ||
        slot >= kIpcDriveInstances)
      continue;
    // Loaded once, so both comparisons judge the same value even if the kernels write in between.
    const std::int32_t reported = ipc_load(platform_.ipc_page->pd_slot_state[slot]);
    if (reported == kPdStateFailed) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id(), pd->pd_id(), slot);
      if (pd->set_marker(dvapi::PDM_BAD) == 0) continue;  // flags only: nothing to relaunch
      if (const auto dg = inventory_.groups().find(pd->dg_id()); dg != inventory_.groups().end())
        dg->second->update_gpu_record();
      SaveDriveChange(*pd);
      changed = true;
    } else if (reported == kPdStateMissing) {
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id(), pd->pd_id(), slot);
      // A drive that could not be removed is neither queued for release nor saved, and the loop
      // goes on to the next drive.
      if (const int rc = pd->hot_remove(); rc < 0) {
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id(), slot, rc);
        continue;
      }
      spdlog::info("PD{}(Inst:{}): hot-removed", pd->pd_id(), slot);
      gpu_.ScheduleRelease(pd);
      SaveDriveChange(*pd);
      changed = true;
    }
  }
  return changed;
}

// Chooses whose progress the page shows. With two rebuild slots listed, a group in resync goes to
// UpdateMemberRebuilds; with none listed, the same group goes to UpdateGroupSync. A negative group
// id, or one the inventory does not know, means there is nothing to update.
bool HealthChecks::UpdateRebuildProgress() {
  const int dg_id = ipc_load(platform_.ipc_page->progress_dg);
  if (dg_id < 0) return false;
  const auto found = inventory_.groups().find(dg_id);
  if (found == inventory_.groups().end()) return false;
  DravoDriveGroup& dg = *found->second;
  // The kernels rebuild before they synchronise: a mirror group restarted
  // dirty with a member still rebuilding is in resync and publishes the
  // rebuild first, which is the members' progress, never the group's.
  if (ipc_load(platform_.ipc_page->rebuild_slot_count) > 0)
    return dg.state() == dvapi::DGS_RECOVERY || dg.state() == dvapi::DGS_RESYNC ? UpdateMemberRebuilds(dg)
                                                                              : false;
  switch (dg.state()) {
    case dvapi::DGS_INIT:
    case dvapi::DGS_RESYNC:
      return UpdateGroupSync(dg);
    default:
      return false;
  }
}

// One position and end serve every listed slot. At 500 of 1000 each rebuilding member takes
// position 500, and the answer is false because the kernels carry on. At 1000 of 1000 each is
// finished, the group's GPU record is refreshed, the drives are recorded and committed, and the
// answer asks for a relaunch.
bool HealthChecks::UpdateMemberRebuilds(DravoDriveGroup& dg) {
  const std::uint64_t pos = ipc_load(platform_.ipc_page->progress_pos);
  const std::uint64_t end = ipc_load(platform_.ipc_page->progress_end);
  // The count comes from the GPU side: never read past the list.
  const int count = std::clamp<int>(ipc_load(platform_.ipc_page->rebuild_slot_count), 0, kIpcDriveInstances);
  std::vector<std::shared_ptr<DravoPhysicalDrive>> rebuilt;
  for (int i = 0; i < count; ++i) {
    const int slot = ipc_load(platform_.ipc_page->rebuild_slots[i]);
    auto pd = dg.find_pd_by_slot(slot);
    if (!pd) {
      spdlog::error("PDInst{}: failed to get rebuild pd", slot);
      continue;
    }
    // Rebuilt already: the page shows the last launch's end until the next publishes.
    if (pd->state() != dvapi::PDS_REBUILD) continue;
    spdlog::debug("PD{}: rebuild {}/{}", pd->pd_id(), pos, end);
    if (pos == end)
      pd->finish_rebuild();
    else
      pd->update_rebuild_progress(static_cast<std::int64_t>(pos));
    rebuilt.push_back(std::move(pd));
  }
  notifier_.NotifyResourceChange({dvapi::DRAVO_PD, dvapi::DRAVO_DG});
  // When every listed member had already finished, the page still shows position equal to end. The
  // empty list stops that from asking for a relaunch on each pass.
  if (pos != end || rebuilt.empty()) return false;
  dg.update_gpu_record();
  for (const auto& pd : rebuilt) inventory_.RecordPd(*pd);
  commit_.Commit();
  return true;
}

// Steps on the way only move the group's position and send a notice. The record and the commit
// wait until position equals end, which is also the only case that asks for a relaunch.
bool HealthChecks::UpdateGroupSync(DravoDriveGroup& dg) {
  const std::uint64_t pos = ipc_load(platform_.ipc_page->progress_pos);
  const std::uint64_t end = ipc_load(platform_.ipc_page->progress_end);
  spdlog::debug("DG{}: {} {}/{}", dg.dg_id(), dg.state() == dvapi::DGS_INIT ? "init" : "resync",
                pos, end);
  // A member came back during the resync, which starts over from 0.
  if (!dg.sync_pinned()) dg.set_sync_pos(static_cast<std::int64_t>(pos));
  notifier_.NotifyResourceChange({dvapi::DRAVO_DG});
  if (pos != end) return false;
  dg.finish_sync();
  dg.update_gpu_record();
  inventory_.RecordDg(dg);
  commit_.Commit();
  return true;
}

bool HealthChecks::ReplaceFailedWithHotspare() {
  bool changed = false;
  for (auto& [dg_id, dg] : inventory_.groups()) {
    const int state = dg->state();
    if (state != dvapi::DGS_DEGRADED && state != dvapi::DGS_PARTIALLY_DEGRADED &&
        state != dvapi::DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;
    // Candidates are asked for group by group, by the size each member must hold, after any swaps
    // made for the groups before it.
    if (inventory_.hotspares().find_candidates(dg_id, dg->member_sectors(), candidates) < 0) continue;
    changed = ReplaceFailedMembers(*dg, candidates) || changed;
  }
  return changed;
}

// Gives each inactive member at most one spare. With two failed members and one candidate, the
// first takes it, the set becomes empty and the loop ends; the second waits for a later pass.
bool HealthChecks::ReplaceFailedMembers(DravoDriveGroup& dg, std::set<std::string>& candidates) {
  bool changed = false;
  const ::PhysicalDriveList members = dg.members();  // the swaps change the group's list
  for (const auto& failed : members) {
    if (candidates.empty()) break;
    if (!failed || pd_state_is_active(failed->state())) continue;
    const auto spare_entry = inventory_.drives().find(*candidates.begin());
    if (spare_entry == inventory_.drives().end()) {
      candidates.erase(candidates.begin());
      continue;
    }
    const std::shared_ptr<DravoPhysicalDrive> spare = spare_entry->second;
    spdlog::info("DG{}: replace failed PD{} with PD{}", dg.dg_id(), failed->pd_id(),
                 spare->pd_id());
    if (dg.swap_pd(*failed, spare) < 0) {
      spdlog::error("Failed to replace PD {} with PD{}", failed->pd_id(), spare->pd_id());
      // The spare stays in the set after a failed swap, so the next failed member may still try
      // it.
      continue;
    }
    // The incoming drive is queued for reset and the outgoing one for release; RunAll's true
    // answer then leads to the relaunch.
    gpu_.ScheduleReset(spare);
    gpu_.ScheduleRelease(failed);
    inventory_.DropSpare(spare->guid());
    inventory_.RecordPd(*failed);
    inventory_.RecordDg(dg);
    commit_.Commit();
    candidates.erase(spare->guid());
    changed = true;
  }
  return changed;
}

// The null test comes first, so the manager is dereferenced only when there is one. A tick that
// reports no change commits nothing.
bool HealthChecks::TickConsistencyCheck() {
  if (!platform_.cc_manager ||
      !CCScheduler(*platform_.cc_manager)
           .tick(inventory_.groups(), *platform_.ipc_page, platform_.gpu_device))
    return false;
  commit_.Commit();
  return true;
}

// Passes 0, 16 and 32 poll and those between return at once. check_smart stands left of the ||, so
// every drive is polled even after one has changed.
bool HealthChecks::PollSmart(std::uint64_t pass) {
  if (pass % 16 != 0) return false;
  bool changed = false;
  for (auto& [guid, pd] : inventory_.drives()) changed = pd->check_smart() || changed;
  return changed;
}

bool HealthChecks::CheckInternalIoFailures() {
  bool changed = false;
  for (auto& [guid, pd] : inventory_.drives()) {
    // The flag alone is not enough: the drive's state must also be one that has metadata.
    if (!pd->internal_io_failed() || !pd_state_has_metadata(pd->state())) continue;
    spdlog::error("Failed to internal IO to PD{}; mark offline", pd->pd_id());
    (void)pd->set_marker(dvapi::PDM_OFFLINE);  // already offline is as good
    gpu_.ScheduleRelease(pd);
    SaveDriveChange(*pd);
    changed = true;
  }
  return changed;
}
