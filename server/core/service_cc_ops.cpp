// The consistency-check operations: the manager's settings, its current task,
// and the manual start and stop. The manager keeps everything in cc_conf, so a
// commit persists it; the setters do not kick, the worker's tick picks them up.
// An unsaved setting is put back; a started or stopped task stays (its events
// are logged and the GPU thread reads the task), left to the worker's retry.
#include <cerrno>
#include <cstdint>
#include <set>

#include "server/core/cc_scheduler.h"
#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"

namespace {

constexpr OperationLog kCcLog{""};

// Repeated ids collapse and the order becomes ascending: 7, 3, 7 turns into {3, 7}, and an empty
// list into an empty set.
std::set<std::uint32_t> id_set(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

// Reads only: it builds the reply from the manager under the lock, with no commit and no kick.
grpc::Status DravoService::CCDescribe(const dvapi::Void&, dvapi::CCDescribeReply& reply) {
  ServiceLock lock(service_mutex_);
  // Tested under the lock and ahead of the first use of cc_manager, which the lines below
  // dereference without a check.
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  reply.set_schedule_mode(static_cast<dvapi::CCScheduleMode>(platform_.cc_manager->schedule_mode()));
  reply.set_schedule_base_epoch(static_cast<std::int64_t>(platform_.cc_manager->base_epoch()));
  reply.set_cc_policy(static_cast<dvapi::CCPolicy>(platform_.cc_manager->policy()));
  for (const std::uint32_t id : platform_.cc_manager->excluded_dgs()) reply.add_excluded_dgs(id);
  reply.set_next_schedule_epoch(platform_.cc_manager->next_schedule_epoch());
  // A copy, so the UUIDs filled in below reach the reply and not the manager's own task, which a
  // later commit would persist.
  dvapi::CCTask task = platform_.cc_manager->task();
  // Group UUIDs are looked up at the time of the call. A subtask whose group has left the map
  // keeps whatever dg_uuid the copy carried. The task then goes into the reply under key 0.
  for (dvapi::CCSubTask& subtask : *task.mutable_sub_tasks())
    if (auto dg = inventory_.groups().find(static_cast<int>(subtask.dg_id())); dg != inventory_.groups().end())
      subtask.set_dg_uuid(dg->second->uuid());
  (*reply.mutable_cur_tasks())[0] = std::move(task);
  return grpc::Status::OK;
}

grpc::Status DravoService::CCSetScheduleMode(const dvapi::CCSetScheduleModeRequest& request,
                                             dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  RollbackList undo;
  // The captures copy the mode and base before the setter below overwrites them, so this must stay
  // ahead of it. If the base goes from 100 to 500 and the save fails, the undo sets 100 again,
  // together with its old mode.
  undo.Push([cc = platform_.cc_manager, mode = platform_.cc_manager->schedule_mode(), base = platform_.cc_manager->base_epoch()] {
    // Holds whenever the undo runs: `undo` is declared after `lock`, so it is destroyed before the
    // lock is released.
    service_lock.assert_held();
    cc->set_schedule_mode(mode, base);
  });
  platform_.cc_manager->set_schedule_mode(request.mode(), request.base_epoch());
  return commit_.CommitOrUndo(undo, kCcLog);
}

grpc::Status DravoService::CCSetPolicy(const dvapi::CCSetPolicyRequest& request, dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  RollbackList undo;
  // The old policy is captured by value here; pushed after the setter, the undo would restore the
  // new one.
  undo.Push([cc = platform_.cc_manager, policy = platform_.cc_manager->policy()] {
    service_lock.assert_held();
    cc->set_policy(policy);
  });
  platform_.cc_manager->set_policy(request.policy());
  return commit_.CommitOrUndo(undo, kCcLog);
}

grpc::Status DravoService::CCSetExcludedDGs(const dvapi::CCSetExcludedDGsRequest& request,
                                            dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  RollbackList undo;
  // The capture holds its own copy of the old set, which replacing the manager's set cannot alter.
  undo.Push([cc = platform_.cc_manager, ids = platform_.cc_manager->excluded_dgs()] {
    service_lock.assert_held();
    cc->set_excluded_dgs(ids);
  });
  // The whole requested set is handed over, not a difference: with {1, 2} excluded, a request for
  // {2, 3} passes {2, 3}.
  platform_.cc_manager->set_excluded_dgs(id_set(request.dg_ids()));
  return commit_.CommitOrUndo(undo, kCcLog);
}

grpc::Status DravoService::CCStartManualTask(const dvapi::CCStartManualTaskRequest& request,
                                             dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // The scheduler is a temporary over the manager and gone after this statement; it picks from the
  // groups in the service's map.
  const int rc = CCScheduler(*platform_.cc_manager)
                     .start_manual_task(id_set(request.dg_ids()), request.policy(), inventory_.groups());
  // Both refusals return ahead of the commit and the kick, so a refused start writes nothing and
  // does not disturb the GPU thread.
  if (rc == -EBUSY)
    return operation_failure(kCcLog, grpc::StatusCode::ALREADY_EXISTS,
                             "Failed to start manual CC: Another CC task is running.");
  if (rc == -ENOENT)
    return operation_failure(kCcLog, grpc::StatusCode::NOT_FOUND,
                             "Failed to start manual CC: No suitable DGs for CC.");
  // The result is held back, not returned at once, because the kick must follow whether or not the
  // save worked.
  const bool saved = commit_.Commit();
  KickGpuThread(false);
  return commit_answer(saved, kCcLog);
}

grpc::Status DravoService::CCStopCurrentTask(const dvapi::Void&, dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // A negative result means there was nothing to stop, and the call ends without a save or a kick.
  if (CCScheduler(*platform_.cc_manager).stop_current_task() < 0)
    return operation_failure(kCcLog, grpc::StatusCode::NOT_FOUND,
                             "Failed to stop current CC: No running CC task.");
  const bool saved = commit_.Commit();
  // Kicked after a failed save too, as the task has already stopped in memory; the answer then
  // reports how the save went.
  KickGpuThread(false);
  return commit_answer(saved, kCcLog);
}
