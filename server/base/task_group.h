// Runs int-returning tasks in parallel, one thread each, started when the task
// is added, and folds their results into one.
//
// WaitAll joins the tasks in submission order and returns the result of the
// latest-submitted task that returned non-zero (0 when all returned 0); the
// group is then empty and can be used again. Every group is waited before it
// is destroyed or reused: destroying one with threads not joined ends the
// process, and so does an exception escaping a task.
//
// Thread-safe: Add and WaitAll take the group's mutex (a leaf lock), and
// WaitAll holds it while it waits, so a task must not add to its own group.
// Data that several tasks change needs a lock of the caller's.
//
//   TaskGroup group;
//   for (auto& drive : drives) group.Add([&drive] { return drive->flush(); });
//   int rc = group.WaitAll();
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"

class TaskGroup {
 public:
  using Task = std::function<std::int32_t()>;

  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a thread that runs the task at once. A thread that cannot be
  // started ends the process.
  void Add(Task task) DRAVO_EXCLUDES(mutex_);

  // Joins every task; see the file comment for the result.
  std::int32_t WaitAll() DRAVO_EXCLUDES(mutex_);

 private:
  struct Running {
    std::future<std::int32_t> result;  // one-shot slot the task's thread fills
    std::thread thread;
  };

  AnnotatedMutex mutex_;
  std::vector<Running> tasks_ DRAVO_GUARDED_BY(mutex_);  // in submission order
};
