// Commands the driver answers ERROR_IO_PENDING and completes later: delayed
// ones (DriverKnobs::set_delay) when their time comes, held ones when the test
// releases them. One thread runs them, in the order they arrived among those
// that are due, and completes each through its PendingIo; it starts with the
// first deferred command and is joined by the destructor, which completes
// whatever is left with ERROR_OPERATION_ABORTED. The caller keeps its buffers
// until the completion, so a command runs later on the caller's memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/worker_thread.h"
#include "platform/sim/machine/device_object.h"

namespace sim::driver {

class DeferredCommands {
 public:
  using Clock = std::chrono::steady_clock;

  DeferredCommands() = default;
  ~DeferredCommands() { stop(); }
  DeferredCommands(const DeferredCommands&) = delete;
  DeferredCommands& operator=(const DeferredCommands&) = delete;

  // From now on the command waits until release().
  void hold(std::string command);
  // From its n-th arrival on (1 = the next) the command waits until release():
  // a drive stopped after a counted number of its I/O, at a phase's end.
  void hold_from(std::string command, unsigned nth);
  // Lets every held command of that name run and stops holding it.
  void release(std::string_view command);
  bool holding(std::string_view command) const;
  // Counts an arrival of a command hold_from() may aim at: whether it waits.
  bool holds_arrival(std::string_view command);
  // Commands of that name waiting for their release.
  std::size_t held(std::string_view command) const;

  // Runs `run` when due (and released) and completes `pending` with its result;
  // after stop() at once with ERROR_OPERATION_ABORTED.
  void defer(std::string command, Clock::time_point due, std::function<IoResult()> run,
             std::shared_ptr<PendingIo> pending);
  // Joins the thread; what is left completes with ERROR_OPERATION_ABORTED.
  void stop();

 private:
  struct Entry {
    std::string command;
    Clock::time_point due;
    bool held;
    std::function<IoResult()> run;
    std::shared_ptr<PendingIo> pending;
  };
  void serve();
  // The first entry that may run now, or end().
  std::deque<Entry>::iterator ready() DRAVO_REQUIRES(mutex_);

  mutable AnnotatedMutex mutex_;
  std::condition_variable changed_;
  std::set<std::string, std::less<>> holding_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, unsigned, std::less<>> held_from_ DRAVO_GUARDED_BY(mutex_);  // arrivals still to pass
  std::deque<Entry> entries_ DRAVO_GUARDED_BY(mutex_);
  WorkerThread thread_;  // started and asked under mutex_; stop takes mutex_ itself
};

}  // namespace sim::driver
