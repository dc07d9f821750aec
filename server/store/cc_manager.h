// CCManager: the owner of the consistency-check (CC) settings and of the
// current CC task, kept in DravoConfig.cc_conf at once on every change so that
// both survive a restart. The service makes its one manager at start from its
// record and notifier, and hands it to the drive groups it makes.
//
// A task checks one redundant drive group after another (its sub-tasks, in
// ascending group id) on the GPU. The manager tells the group records which
// group is checked, with which policy and from where (current_subtask). It
// sits below the drive groups, which read it; server/core's CCScheduler, above
// them, starts, follows and stops the tasks through mutable_task():
//
//   auto cc = std::make_shared<CCManager>(config.mutable_cc_conf(), notifier);
//   if (CCScheduler(*cc).tick(drive_groups, page, gpu)) service.Commit();
//
// Thread-safety: no lock of its own. Every entry point runs under the service
// mutex, and those that change the settings, the task or the record require
// `service_lock` (server/base/service_lock.h); the GPU thread reads the task
// fields while a holder of that mutex waits for its relaunch.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"

class ResourceUpdateNotifier;

inline constexpr std::int64_t kNoScheduleEpoch = -1;

class CCManager {
 public:
  // Seconds since 1970; tests replace the clock.
  using Clock = std::time_t (*)();

  // `config` is not owned and outlives the manager.
  CCManager(dvapi::CCConfig* config, std::shared_ptr<ResourceUpdateNotifier> notifier);
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // Settings, written into the record at once.
  void set_schedule_mode(int mode, std::uint64_t base_epoch) DRAVO_REQUIRES(service_lock);
  void set_policy(int policy) DRAVO_REQUIRES(service_lock);
  void set_excluded_dgs(const std::set<std::uint32_t>& ids) DRAVO_REQUIRES(service_lock);
  // The next scheduled start: 0 for off and continuous, kNoScheduleEpoch for an unknown mode.
  std::int64_t next_schedule_epoch() const;

  bool has_dg_cc_error(std::uint32_t dg_id) const DRAVO_REQUIRES(service_lock);
  void set_dg_cc_error(std::uint32_t dg_id) DRAVO_REQUIRES(service_lock);
  void clear_dg_cc_error(std::uint32_t dg_id) DRAVO_REQUIRES(service_lock);
  // Copies the task into the record.
  void save_task() DRAVO_REQUIRES(service_lock);

  // The task for its scheduler to change; save_task() publishes the change.
  dvapi::CCTask& mutable_task() DRAVO_REQUIRES(service_lock) { return task_; }

  // The sub-task being checked, or null when no task runs.
  const dvapi::CCSubTask* current_subtask() const;
  const dvapi::CCTask& task() const { return task_; }
  int schedule_mode() const { return schedule_mode_; }
  std::uint64_t base_epoch() const { return base_epoch_; }
  int policy() const { return policy_; }
  const std::set<std::uint32_t>& excluded_dgs() const { return excluded_dgs_; }

  void set_clock(Clock clock) { clock_ = clock; }
  std::time_t now() const { return clock_(); }
  ResourceUpdateNotifier& notifier() const { return *notifier_; }

 private:
  dvapi::CCConfig* const config_ DRAVO_PT_GUARDED_BY(service_lock);  // not owned
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  int schedule_mode_;
  std::uint64_t base_epoch_;
  int policy_;
  std::set<std::uint32_t> excluded_dgs_;
  dvapi::CCTask task_;
  Clock clock_ = [] { return std::time(nullptr); };
};
