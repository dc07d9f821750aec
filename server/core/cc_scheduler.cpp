// The consistency-check schedule: when tasks start, how they follow the GPU's
// progress, and how the GPU's check events become task state and events.
#include "server/core/cc_scheduler.h"

#include <spdlog/spdlog.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/drive/drive_group.h"
#include "server/base/state_names.h"
#include "server/base/resource_update_notifier.h"
#include "server/hw/gpu/cc_event_list.h"
#include "server/store/event_db.h"
#include <cerrno>

namespace {

using EventKeys = std::map<std::string, std::string>;

// Value of an event word's top byte for an inconsistency found; check_event reports any other kind
// as fixed.
constexpr std::uint64_t kCcEventKindFound = 1;

// Asked before a later sub-task becomes current and again on each tick of a running one, so a
// group that leaves these two states ends its sub-task as inactive.
bool checkable(int state) {
  return state == dvapi::DGS_OPTIMAL || state == dvapi::DGS_PARTIALLY_DEGRADED;
}

EventKeys dg_keys(std::uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

// The code and keys of one GPU check event of `dg`.
std::pair<std::uint64_t, EventKeys> check_event(DravoDriveGroup& dg, std::uint64_t event) {
  // The kind is the top byte and the position the low 56 bits: 0x0100000000000005 is a found event
  // with value 5.
  const bool found = (event >> 56) == kCcEventKindFound;
  const std::uint64_t value = event & ((1ull << 56) - 1);
  EventKeys keys = dg_keys(static_cast<std::uint32_t>(dg.dg_id()));
  const bool mirrored = dg.mode() == dvapi::DGM_RAID1 || dg.mode() == dvapi::DGM_RAID10;
  // Mirrors report a group block, parity modes a stripe row of D data blocks.
  const std::uint64_t span = mirrored ? 1 : static_cast<std::uint64_t>(dg.data_drive_count());
  // With 4 data drives, value 5 is the row of blocks 20 to 23, reported as "20~23"; on a mirror it
  // is block 5, reported as "5".
  const std::uint64_t block = value * span;
  const auto range = [&](std::uint64_t first) {
    return mirrored ? std::to_string(first) : std::to_string(first) + "~" + std::to_string(first + span - 1);
  };
  keys["dg_offset"] = range(block);
  // The row's first block picks the virtual drive, and vd_offset counts from that drive's start:
  // row 20~23 in one that starts at block 16 gives "4~7". A block in no virtual drive yields the
  // group event, with dg_offset alone.
  if (DravoVirtualDrive* vd = dg.find_vd_by_block(block)) {
    keys["vd_id"] = std::to_string(vd->vd_id());
    keys["vd_offset"] = range(block - vd->block_offset());
    return {found ? kEventCcVdInconsistencyFound : kEventCcVdInconsistencyFixed, keys};
  }
  return {found ? kEventCcDgInconsistencyFound : kEventCcDgInconsistencyFixed, keys};
}

// Each coarser mode adds a field to the minute match. Seconds are not compared, so a daily base of
// 02:30 matches from 02:30:00 to 02:30:59.
bool fires(int mode, const std::tm& now, const std::tm& base) {
  const bool minute = now.tm_min == base.tm_min;
  const bool hour = minute && now.tm_hour == base.tm_hour;
  switch (mode) {
    case dvapi::CCS_CONTINUOUSLY: return true;
    case dvapi::CCS_HOURLY: return minute;
    case dvapi::CCS_DAILY: return hour;
    case dvapi::CCS_WEEKLY: return hour && now.tm_wday == base.tm_wday;
    case dvapi::CCS_MONTHLY: return hour && now.tm_mday == base.tm_mday;
    default: return false;
  }
}

}  // namespace

// Without an event database the event is dropped and the task goes on.
void CCScheduler::log_event(std::uint64_t code, const EventKeys& keys) const {
  if (const auto events = DravoEventDB::instance()) events->log_event(code, keys);
}

bool CCScheduler::schedule_fires() const {
  const std::time_t now_epoch = manager_.now();
  // The base time is also the earliest start, for the continuous mode too.
  if (now_epoch < static_cast<std::time_t>(manager_.base_epoch())) return false;
  std::tm now_tm{}, base_tm{};
  const auto base = static_cast<std::time_t>(manager_.base_epoch());
  localtime_r(&now_epoch, &now_tm);
  localtime_r(&base, &base_tm);
  return fires(manager_.schedule_mode(), now_tm, base_tm);
}

// Clears the old list first, so a count of 0 still means the previous sub-tasks are gone. Group
// state is not looked at here; tick and advance_task do that.
int CCScheduler::create_subtasks(const DriveGroupMap& groups,
                               const std::set<std::uint32_t>* manual_ids) {
  task().clear_sub_tasks();
  for (const auto& [id, dg] : groups) {
    const auto dg_id = static_cast<std::uint32_t>(id);
    if (dg->mode() == dvapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    // A non-empty manual set overrides the exclusion list: with group 2 excluded, a request for
    // {2} checks it. An empty set behaves like a scheduled task and skips it.
    if (manual_ids && !manual_ids->empty()) {
      if (!manual_ids->count(dg_id)) {
        spdlog::debug("DG{}: not included in manual CC", id);
        continue;
      }
    } else if (manager_.excluded_dgs().count(dg_id)) {
      spdlog::debug("DG{}: excluded from CC", id);
      continue;
    }
    dvapi::CCSubTask* subtask = task().add_sub_tasks();
    subtask->set_dg_id(dg_id);
    subtask->set_end_pos(dg->sync_sectors());
  }
  return task().sub_tasks_size();
}

// Needs at least one sub-task, since it reads index 0; both callers give up first when
// create_subtasks returns 0.
void CCScheduler::start_task(int policy) {
  spdlog::info("Scheduling new CC task");
  task().set_running(true);
  task().set_started_epoch(manager_.now());
  task().set_end_epoch(0);
  // Slot byte 5 = 0 means no check: a task of policy 0 would never end.
  task().set_policy(static_cast<dvapi::CCPolicy>(policy == dvapi::CCP_NONE ? dvapi::CCP_STOP_ON_ERROR : policy));
  task().set_cur_idx(0);
  // The first group starts whatever its state; if it is not checkable, the next tick aborts it and
  // moves on.
  task().mutable_sub_tasks(0)->set_started_epoch(manager_.now());
  manager_.save_task();
  log_event(kEventCcStarted, dg_keys(task().sub_tasks(0).dg_id()));
}

// Changes the task in memory only. The save comes from advance_task, or from stop_current_task
// itself.
void CCScheduler::end_subtask(bool aborted, dvapi::CCSubTask& subtask, std::uint64_t code,
                            const EventKeys* keys) {
  subtask.set_end_epoch(manager_.now());
  subtask.set_aborted(aborted);
  log_event(code, keys ? *keys : dg_keys(subtask.dg_id()));
}

// Moves to the next checkable group. Those passed over are started and aborted in the same pass,
// so each logs both events. From index 0, with group 1 deleted, 2 inactive and 3 optimal, cur_idx
// becomes 3.
void CCScheduler::advance_task(const DriveGroupMap& groups) {
  for (int i = task().cur_idx() + 1; i < task().sub_tasks_size(); ++i) {
    dvapi::CCSubTask& subtask = *task().mutable_sub_tasks(i);
    subtask.set_started_epoch(manager_.now());
    log_event(kEventCcStarted, dg_keys(subtask.dg_id()));
    const auto dg = groups.find(static_cast<int>(subtask.dg_id()));
    if (dg == groups.end()) {
      end_subtask(true, subtask, kEventCcAbortedDgDeleted);
      continue;
    }
    const int state = dg->second->state();
    if (checkable(state)) {
      task().set_running(true);
      task().set_cur_idx(i);
      manager_.save_task();
      return;
    }
    EventKeys keys = dg_keys(subtask.dg_id());
    keys["dg_st"] = dg_state_name(state);
    end_subtask(true, subtask, kEventCcAbortedDgInactive, &keys);
  }
  // No group is left. The sub-tasks stay in the record as the result until a new task or a manual
  // stop clears them.
  task().set_running(false);
  task().set_end_epoch(manager_.now());
  manager_.save_task();
  spdlog::info("CC task finished");
}

// True only when the events ended the sub-task. Otherwise the new error count stays in memory,
// unsaved, and tick goes on to read the progress.
bool CCScheduler::process_gpu_events(const DriveGroupMap& groups, IPCPage& page, GPUDevice& gpu) {
  const dvapi::CCSubTask* current = manager_.current_subtask();
  const int in_progress = ipc_load(page.progress_dg);
  // Events are taken only while the GPU works on the current sub-task's group, as they carry no
  // group id and would be booked to the wrong one.
  if (!current || in_progress != static_cast<int>(current->dg_id()) ||
      ipc_load(page.cc_events_pending) == 0)
    return false;
  const auto group = groups.find(in_progress);
  if (group == groups.end()) return false;
  DravoDriveGroup& dg = *group->second;

  std::uint32_t count = 0;
  const std::uint64_t* list = nullptr;
  if (fetch_event_list(gpu, count, list) != 0) {
    spdlog::error("DG{}: Failed to fetch event list", in_progress);
    return false;  // the pending word stays set: the next tick tries again
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto [code, keys] = check_event(dg, list[i]);
    log_event(code, keys);
  }
  // Only the last event's kind matters here: a found event followed by a fixed one does not stop
  // the check, but both count towards the limit.
  const bool last_found = count > 0 && (list[count - 1] >> 56) == kCcEventKindFound;

  dvapi::CCSubTask& subtask = *task().mutable_sub_tasks(task().cur_idx());
  subtask.set_nr_cc_errors(subtask.nr_cc_errors() + count);
  bool changed = false;
  // The limit itself is allowed: 60 earlier events plus 4 make 64 and the check continues, a 65th
  // aborts it. When both conditions hold, stop-on-error is the code logged.
  if (last_found || subtask.nr_cc_errors() > kCcEventLimit) {
    end_subtask(true, subtask, last_found ? kEventCcAbortedStopOnError : kEventCcAbortedTooManyErrors);
    manager_.set_dg_cc_error(subtask.dg_id());
    advance_task(groups);
    changed = true;
  }
  // Emptied only now that every event is logged and counted, then the pending word is reset.
  clear_event_list(gpu, count);
  ipc_store(page.cc_events_pending, std::uint16_t{0});
  return changed;
}

// Takes one step per call: a running task is followed, and only an idle scheduler looks at the
// clock, so a schedule that fires during a task starts nothing.
bool CCScheduler::tick(const DriveGroupMap& groups, IPCPage& page,
                     const std::shared_ptr<GPUDevice>& gpu) {
  if (task().running() && !manager_.current_subtask()) {  // a stored task without its sub-task
    task().set_running(false);
    manager_.save_task();
    return true;
  }
  if (task().running()) {
    // Events go before progress, so that errors reported along with the final position are counted
    // before the sub-task can complete.
    if (gpu && process_gpu_events(groups, page, *gpu)) return true;
    dvapi::CCSubTask& subtask = *task().mutable_sub_tasks(task().cur_idx());
    const auto group = groups.find(static_cast<int>(subtask.dg_id()));
    if (group == groups.end()) {
      end_subtask(true, subtask, kEventCcAbortedDgDeleted);
      advance_task(groups);
      return true;
    }
    const int state = group->second->state();
    if (!checkable(state)) {
      EventKeys keys = dg_keys(subtask.dg_id());
      keys["dg_st"] = dg_state_name(state);
      end_subtask(true, subtask, kEventCcAbortedDgInactive, &keys);
      advance_task(groups);
      return true;
    }
    const int in_progress = ipc_load(page.progress_dg);
    // The progress words describe whichever group the GPU is on; for another group they would
    // overwrite this sub-task's position.
    if (in_progress < 0 || in_progress != group->first) return false;
    const std::uint64_t progress = ipc_load(page.progress_pos);
    const std::uint64_t total = ipc_load(page.progress_end);
    subtask.set_cur_pos(progress);
    spdlog::debug("DG{}: CC progress {}/{}", in_progress, progress, total);
    // Unfinished progress is published but not saved, and false spares the caller a commit on each
    // step.
    if (total != progress) {
      manager_.notifier().NotifyResourceChange({dvapi::DRAVO_CC});
      return false;
    }
    end_subtask(false, subtask, kEventCcCompleted);
    // A completed check clears the group's error mark even if it counted events, as long as they
    // stayed within the limit.
    manager_.clear_dg_cc_error(subtask.dg_id());
    advance_task(groups);
    return true;
  }
  if (groups.empty() || !schedule_fires()) return false;
  if (create_subtasks(groups, nullptr) == 0) return false;
  start_task(manager_.policy());
  return true;
}

int CCScheduler::start_manual_task(const std::set<std::uint32_t>& ids, int policy,
                                 const DriveGroupMap& groups) {
  // Tested before create_subtasks, which would wipe the running task's list.
  if (task().running()) return -EBUSY;
  if (create_subtasks(groups, &ids) == 0) return -ENOENT;
  // A request without a policy takes the manager's; if that is none too, start_task falls back to
  // stop-on-error.
  start_task(policy == dvapi::CCP_NONE ? manager_.policy() : policy);
  return 0;
}

int CCScheduler::stop_current_task() {
  if (!task().running()) return -ENOENT;
  task().set_running(false);
  // Only a sub-task that started and has not ended gets the abort event; finished ones keep their
  // result and waiting ones log nothing.
  for (dvapi::CCSubTask& subtask : *task().mutable_sub_tasks())
    if (subtask.started_epoch() != 0 && subtask.end_epoch() == 0) end_subtask(true, subtask, kEventCcAbortedManually);
  // Cleared after the loop, which still needs the group ids for its events.
  task().clear_sub_tasks();
  task().set_end_epoch(manager_.now());
  manager_.save_task();
  return 0;
}
