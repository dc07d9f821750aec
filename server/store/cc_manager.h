// CCManager: the one process-wide owner of the consistency-check (CC)
// settings and of the current CC task, kept in DravoConfig.cc_conf at once on
// every change so that both survive a restart.
//
// A task checks one redundant drive group after another (its sub-tasks, in
// ascending group id) on the GPU. The manager tells the group records which
// group is checked, with which policy and from where (current_subtask), the
// worker's tick follows the GPU's progress and turns its check events into
// task state and events:
//
//   auto cc = CCManager::instance();
//   if (cc && cc->tick(drive_groups, page, gpu)) service.Commit();
//
// The settings and task state are built in cc_manager.cpp, below the drive
// groups; the scheduling (tick, manual start and stop, GPU events) in
// server/core/cc_schedule.cpp, above them (see server/store/README.md).
//
// Thread-safety: no lock of its own. Every entry point runs under the service
// mutex, and those that change the settings, the task or the record require
// `service_lock` (server/base/service_lock.h); the GPU thread reads the task
// fields while a holder of that mutex waits for its relaunch.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"

class DravoDriveGroup;
class GPUDevice;
class ResourceUpdateNotifier;
struct IPCPage;

using DriveGroupMap = std::map<int, std::shared_ptr<DravoDriveGroup>>;

// More counted check events than this in one sub-task abort it.
inline constexpr std::uint32_t kCcEventLimit = 64;

class CCManager {
 public:
  // Seconds since 1970; tests replace the clock.
  using Clock = std::time_t (*)();

  // The process-wide manager, made on first use from get_config's record
  // (cc_conf created when absent); empty when the record cannot be loaded.
  static std::shared_ptr<CCManager> instance();

  // `config` is not owned and outlives the manager.
  CCManager(dvapi::CCConfig* config, std::shared_ptr<ResourceUpdateNotifier> notifier);
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // Settings, written into the record at once.
  void set_schedule_mode(int mode, std::uint64_t base_epoch) DRAVO_REQUIRES(service_lock);
  void set_policy(int policy) DRAVO_REQUIRES(service_lock);
  void set_excluded_dgs(const std::set<std::uint32_t>& ids) DRAVO_REQUIRES(service_lock);
  // The next scheduled start: 0 for off and continuous, -1 for an unknown mode.
  std::int64_t next_schedule_epoch() const;

  bool has_dg_cc_error(std::uint32_t dg_id) const DRAVO_REQUIRES(service_lock);
  void set_dg_cc_error(std::uint32_t dg_id) DRAVO_REQUIRES(service_lock);
  void clear_dg_cc_error(std::uint32_t dg_id) DRAVO_REQUIRES(service_lock);
  void save_task() DRAVO_REQUIRES(service_lock);

  // Scheduling (cc_schedule.cpp). tick: true when the task or the record
  // changed, so that the caller commits and relaunches the GPU work.
  bool tick(const DriveGroupMap& groups, IPCPage& page, const std::shared_ptr<GPUDevice>& gpu)
      DRAVO_REQUIRES(service_lock);
  // 0, -16 while a task runs, -2 when no group qualifies. Policy 0: the manager's.
  int start_manual_task(const std::set<std::uint32_t>& ids, int policy, const DriveGroupMap& groups)
      DRAVO_REQUIRES(service_lock);
  // 0, or -2 when no task runs.
  int stop_current_task() DRAVO_REQUIRES(service_lock);

  // The sub-task being checked, or null when no task runs.
  const dvapi::CCSubTask* current_subtask() const;
  const dvapi::CCTask& task() const { return task_; }
  int schedule_mode() const { return schedule_mode_; }
  std::uint64_t base_epoch() const { return base_epoch_; }
  int policy() const { return policy_; }
  const std::set<std::uint32_t>& excluded_dgs() const { return excluded_dgs_; }

  void set_clock(Clock clock) { clock_ = clock; }

 private:
  std::time_t now() const { return clock_(); }
  bool schedule_fires() const;
  // Refills the sub-tasks; `manual_ids` null for a scheduled task. The count.
  int create_subtasks(const DriveGroupMap& groups, const std::set<std::uint32_t>* manual_ids)
      DRAVO_REQUIRES(service_lock);
  void start_task(int policy) DRAVO_REQUIRES(service_lock);
  void advance_task(const DriveGroupMap& groups) DRAVO_REQUIRES(service_lock);
  bool process_gpu_events(const DriveGroupMap& groups, IPCPage& page, GPUDevice& gpu)
      DRAVO_REQUIRES(service_lock);
  void end_subtask(bool aborted, dvapi::CCSubTask& subtask, int code,
                   const std::map<std::string, std::string>* keys = nullptr)
      DRAVO_REQUIRES(service_lock);
  void log_event(int code, const std::map<std::string, std::string>& keys) const;
  void publish_task() DRAVO_REQUIRES(service_lock) { *config_->mutable_cur_task() = task_; }

  dvapi::CCConfig* const config_ DRAVO_PT_GUARDED_BY(service_lock);  // not owned
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  int schedule_mode_;
  std::uint64_t base_epoch_;
  int policy_;
  std::set<std::uint32_t> excluded_dgs_;
  dvapi::CCTask task_;
  Clock clock_ = [] { return std::time(nullptr); };
};
