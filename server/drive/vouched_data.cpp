/*
 * Compares the record saved last with the next one and flushes the drives whose data only the next
 * one vouches for. Three passes, over rebuilds, group synchronisations and consistency checks, add
 * GUIDs to one set, so a drive found by several passes is flushed once. The comparison changes
 * neither record and touches no drive; the flush then works from the GUIDs alone. The helpers take
 * the saved record's entry first and the next one's second, and swapping them would reverse the
 * meaning of progress.
 */
#include "server/drive/vouched_data.h"

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/base/task_group.h"
#include "server/drive/physical_drive.h"

namespace {

// Any one of these flags means a synchronisation is running, so going from one to another counts
// as still running and is judged by position.
constexpr std::uint32_t kSyncFlags = dvapi::DGF_INIT | dvapi::DGF_RESYNC | dvapi::DGF_ZERO_INIT;

bool rebuilding(const dvapi::PhysicalDriveConfig& pd) {
  return pd.dg_id() >= 0 && (pd.flags() & dvapi::PDF_USED) && (pd.flags() & dvapi::PDF_DEGRADED);
}

// Searches by GUID because the map has another key. The pointer leads into `record` and is valid
// only as long as that is; null means the drive has no entry.
const dvapi::PhysicalDriveConfig* entry_of(const dvapi::DravoConfig& record, const std::string& guid) {
  for (const auto& [id, pd] : record.pd_map_v3())
    if (pd.guid() == guid) return &pd;
  return nullptr;
}

// A finished rebuild stores -1 (all ones): above every position.
bool rebuilt_further(const dvapi::PhysicalDriveConfig& saved, const dvapi::PhysicalDriveConfig& next) {
  // A rebuild that only begins in `next` vouches for nothing yet, hence the test on `saved`. From
  // 800 to 1600 is progress, 800 to 800 is not.
  if (!rebuilding(saved) || next.dg_id() != saved.dg_id()) return false;
  return !rebuilding(next) || next.rebuild_pos() > saved.rebuild_pos();
}

// An ended synchronisation stores -1 too.
bool synchronised_further(const dvapi::DriveGroupConfig& saved, const dvapi::DriveGroupConfig& next) {
  if (!(saved.flags() & kSyncFlags)) return false;
  return !(next.flags() & kSyncFlags) || next.sync_pos() > saved.sync_pos();
}

// The check's sub-task of the same group and start, whose position moved on or which ended.
bool checked_further(const dvapi::CCSubTask& saved, const dvapi::CCSubTask& next) {
  // The start time tells one run of a check from another, whose position says nothing about this
  // one. An end counts even where the position stood still.
  if (saved.dg_id() != next.dg_id() || saved.started_epoch() != next.started_epoch()) return false;
  return next.cur_pos() > saved.cur_pos() || (saved.end_epoch() == 0 && next.end_epoch() != 0);
}

void add_members(const dvapi::DriveGroupConfig& group, std::set<std::string>& guids) {
  for (const auto& [index, guid] : group.physical_drives_map()) guids.insert(guid);
}

}  // namespace

std::set<std::string> drives_vouched_anew(const dvapi::DravoConfig& saved, const dvapi::DravoConfig& next) {
  std::set<std::string> guids;
  for (const auto& [id, pd] : next.pd_map_v3()) {
    const dvapi::PhysicalDriveConfig* before = entry_of(saved, pd.guid());
    if (before && rebuilt_further(*before, pd)) guids.insert(pd.guid());
  }
  for (const auto& [dg_id, group] : next.dg_map()) {
    // A group id can be reused after a deletion, so the UUID must match as well before flags and
    // positions are compared.
    const auto before = saved.dg_map().find(dg_id);
    if (before != saved.dg_map().end() && before->second.uuid() == group.uuid() &&
        synchronised_further(before->second, group))
      add_members(group, guids);
  }
  const auto& saved_checks = saved.cc_conf().cur_task().sub_tasks();
  const auto& next_checks = next.cc_conf().cur_task().sub_tasks();
  // Sub-tasks are paired by index, and checked_further() rejects a pair from different groups or
  // runs. Those beyond the shorter list have no counterpart and are passed over.
  for (int i = 0; i < next_checks.size() && i < saved_checks.size(); ++i) {
    if (!checked_further(saved_checks[i], next_checks[i])) continue;
    const auto group = next.dg_map().find(static_cast<std::int32_t>(next_checks[i].dg_id()));
    if (group != next.dg_map().end()) add_members(group->second, guids);
  }
  return guids;
}

std::int32_t flush_vouched_drives(const PhysicalDriveMap& drives, const std::set<std::string>& guids) {
  TaskGroup flushes;
  for (const std::string& guid : guids) {
    const auto found = drives.find(guid);
    if (found == drives.end() || !found->second) continue;
    const auto drive = found->second;
    // Absent, fake and inactive drives are skipped without an error, so they cannot hold up the
    // save.
    if (drive->pd_type() == dvapi::PDT_FAKE || !pd_state_is_active(drive->state())) continue;
    // `drive` is captured by value because the loop's local is gone once its pass ends, while the
    // task may still be running until WaitAll().
    flushes.Add([drive] {
      const int rc = drive->FlushWrites();
      if (rc < 0) spdlog::error("Failed to flush PD{} before the record that vouches for its data: {}", drive->pd_id(), rc);
      return rc;
    });
  }
  return flushes.WaitAll();
}
