/*
 * Runs each added task on a thread of its own and passes its result back through a promise, which
 * WaitAll reads in the order of Add.
 */
#include "server/base/task_group.h"

#include <system_error>
#include <utility>

#include "server/base/bugcheck.h"

void TaskGroup::Add(Task task) {
  AnnotatedLock lock(mutex_);
  std::promise<std::int32_t> slot;
  Running running{slot.get_future(), {}};
  try {
    // Setting the slot also orders the task's writes before WaitAll's read.
    running.thread = std::thread(
        [task = std::move(task), slot = std::move(slot)]() mutable { slot.set_value(task()); });
  } catch (const std::system_error&) {
    bugcheck_failed("TaskGroup::Add", __LINE__);
  }
  tasks_.push_back(std::move(running));
}

std::int32_t TaskGroup::WaitAll() {
  // Held for the whole wait, so a task must not call Add on its own group.
  AnnotatedLock lock(mutex_);
  std::int32_t kept = 0;
  for (Running& running : tasks_) {
    const std::int32_t result = running.result.get();
    running.thread.join();
    // The last nonzero result in that order wins: 0, -5, -7, 0 gives -7.
    if (result != 0) kept = result;
  }
  tasks_.clear();
  return kept;
}
