// CCScheduler: the consistency-check schedule over the drive groups and the
// GPU. It starts tasks (when the schedule fires, or on request), follows the
// GPU's progress and turns the GPU's check events into task state and events;
// the settings and the task itself are the CCManager's, whose record it
// changes.
//
//   CCScheduler scheduler(*cc_manager);          // the service's, made at start
//   if (scheduler.tick(drive_groups, page, gpu)) service.Commit();
//
// Thread-safety: like the manager, every entry point requires `service_lock`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/base/service_lock.h"
#include "server/drive/drive_group.h"
#include "server/store/cc_manager.h"

class GPUDevice;
struct IPCPage;

// More counted check events than this in one sub-task abort it.
inline constexpr std::uint32_t kCcEventLimit = 64;

class CCScheduler {
 public:
  // `manager` is not owned and outlives the scheduler.
  explicit CCScheduler(CCManager& manager) : manager_(manager) {}

  // True when the task or the record changed, so that the caller commits and
  // relaunches the GPU work.
  bool tick(const DriveGroupMap& groups, IPCPage& page, const std::shared_ptr<GPUDevice>& gpu)
      DRAVO_REQUIRES(service_lock);
  // 0, -EBUSY while a task runs, -ENOENT when no group qualifies. Policy 0: the manager's.
  int start_manual_task(const std::set<std::uint32_t>& ids, int policy, const DriveGroupMap& groups)
      DRAVO_REQUIRES(service_lock);
  // 0, or -ENOENT when no task runs.
  int stop_current_task() DRAVO_REQUIRES(service_lock);

 private:
  using EventKeys = std::map<std::string, std::string>;

  dvapi::CCTask& task() DRAVO_REQUIRES(service_lock) { return manager_.mutable_task(); }
  bool schedule_fires() const;
  // Refills the sub-tasks; `manual_ids` null for a scheduled task. The count.
  int create_subtasks(const DriveGroupMap& groups, const std::set<std::uint32_t>* manual_ids)
      DRAVO_REQUIRES(service_lock);
  void start_task(int policy) DRAVO_REQUIRES(service_lock);
  void advance_task(const DriveGroupMap& groups) DRAVO_REQUIRES(service_lock);
  bool process_gpu_events(const DriveGroupMap& groups, IPCPage& page, GPUDevice& gpu)
      DRAVO_REQUIRES(service_lock);
  void end_subtask(bool aborted, dvapi::CCSubTask& subtask, std::uint64_t code,
                   const EventKeys* keys = nullptr) DRAVO_REQUIRES(service_lock);
  void log_event(std::uint64_t code, const EventKeys& keys) const;

  CCManager& manager_;
};
