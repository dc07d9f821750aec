// An ordered list of undo steps. Code that builds something up in several
// steps pushes, after each step that succeeded, the step that takes it down
// again; Run undoes everything newest first, Dismiss keeps what was built.
// Destroying a list runs what is still pending.
//
// Thread-safe: Push, Run and Dismiss take the list's mutex (a leaf lock).
// Run takes the steps out under that mutex and calls them after: a step pushed
// meanwhile waits for the next Run.
//
//   RollbackList undo;
//   if (int rc = open_channel(); rc < 0) return rc;
//   undo.Push([] { close_channel(); });
//   if (int rc = load_config(); rc < 0) return rc;  // ~RollbackList closes the channel
//   undo.Dismiss();
#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "platform/annotated_mutex.h"

class RollbackList {
 public:
  using Step = std::function<void()>;

  RollbackList() = default;
  ~RollbackList();
  RollbackList(const RollbackList&) = delete;
  RollbackList& operator=(const RollbackList&) = delete;

  // Adds the step at the front: it runs before every step pushed earlier.
  void Push(Step step) DRAVO_EXCLUDES(mutex_);

  // Calls every step, newest first, then empties the list.
  void Run() DRAVO_EXCLUDES(mutex_);

  // Empties the list without calling its steps.
  void Dismiss() DRAVO_EXCLUDES(mutex_);

 private:
  AnnotatedMutex mutex_;
  std::list<Step> steps_ DRAVO_GUARDED_BY(mutex_);  // the front is the step pushed last
  std::size_t count_ DRAVO_GUARDED_BY(mutex_) = 0;
};
