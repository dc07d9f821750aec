// The thread of a driver part that starts it on first need and stops it for
// good (joined) when the part ends. The owner's mutex guards the state; its
// condition variable is what the thread waits on.
#pragma once

#include <condition_variable>
#include <thread>
#include <utility>

#include "platform/annotated_mutex.h"

namespace sim::driver {

class WorkerThread {
 public:
  ~WorkerThread() = default;  // the owner stops it first

  // Starts `body` unless it runs or was stopped; the caller holds the owner's mutex.
  template <class Body>
  void start(Body body) {
    if (!stopping_ && !thread_.joinable()) thread_ = std::thread(std::move(body));
  }
  // Read with the owner's mutex held.
  bool stopping() const { return stopping_; }

  // Marks it stopping, wakes it and joins it; idempotent.
  void stop(AnnotatedMutex& mutex, std::condition_variable& wake) DRAVO_EXCLUDES(mutex) {
    std::thread thread;
    {
      AnnotatedLock lock(mutex);
      stopping_ = true;
      thread = std::move(thread_);
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  bool stopping_ = false;  // guarded by the owner's mutex
  std::thread thread_;     // guarded by the owner's mutex
};

}  // namespace sim::driver
