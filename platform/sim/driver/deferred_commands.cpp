/*
 * Queues commands in arrival order and lets one worker thread run the first that is neither held
 * nor early. holding_ and held_from_ decide whether a new arrival waits, while each entry carries
 * its own held flag, which release() clears. Changes that may make an entry runnable notify
 * changed_, so that serve() looks again. Commands and their completions run outside the mutex.
 */
#include "platform/sim/driver/deferred_commands.h"

#include <algorithm>

namespace sim::driver {

// The join comes first, so a command already running still completes with its own result. The rest
// is swapped out and completed without the lock.
void DeferredCommands::stop() {
  thread_.stop(mutex_, changed_);
  std::deque<Entry> left;
  {
    AnnotatedLock lock(mutex_);
    left.swap(entries_);
  }
  for (Entry& e : left) e.pending->complete({plat::ERROR_OPERATION_ABORTED, 0});
}

void DeferredCommands::hold(std::string command) {
  AnnotatedLock lock(mutex_);
  holding_.insert(std::move(command));
}

// With nth = 3 the count starts at 2: two arrivals pass, the second moves the name to holding_,
// and the third waits. An nth of 0 acts like 1.
void DeferredCommands::hold_from(std::string command, unsigned nth) {
  AnnotatedLock lock(mutex_);
  if (nth <= 1) {
    held_from_.erase(command);
    holding_.insert(std::move(command));
  } else {
    held_from_[std::move(command)] = nth - 1;
  }
}

void DeferredCommands::release(std::string_view command) {
  {
    AnnotatedLock lock(mutex_);
    if (auto it = holding_.find(command); it != holding_.end()) holding_.erase(it);
    if (auto it = held_from_.find(command); it != held_from_.end()) held_from_.erase(it);
    // Only the hold is lifted; an entry whose due time is still ahead keeps waiting for it.
    for (Entry& e : entries_)
      if (e.command == command) e.held = false;
  }
  changed_.notify_all();
}

bool DeferredCommands::holding(std::string_view command) const {
  AnnotatedLock lock(mutex_);
  return holding_.find(command) != holding_.end();
}

// Not a plain query: each call uses up one of the arrivals still to pass.
bool DeferredCommands::holds_arrival(std::string_view command) {
  AnnotatedLock lock(mutex_);
  if (holding_.find(command) != holding_.end()) return true;
  const auto counting = held_from_.find(command);
  if (counting == held_from_.end()) return false;
  if (--counting->second == 0) {  // the last to pass: the next one waits
    // The name is copied before the erase, which destroys the node that holds it.
    holding_.insert(counting->first);
    held_from_.erase(counting);
  }
  return false;
}

std::size_t DeferredCommands::held(std::string_view command) const {
  AnnotatedLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const Entry& e) { return e.held && e.command == command; }));
}

void DeferredCommands::defer(std::string command, Clock::time_point due, std::function<IoResult()> run,
                             std::shared_ptr<PendingIo> pending) {
  {
    AnnotatedLock lock(mutex_);
    if (!thread_.stopping()) {
      // Fixed on arrival, so a later hold() does not stop entries already queued.
      const bool held = holding_.find(command) != holding_.end();
      entries_.push_back({std::move(command), due, held, std::move(run), std::move(pending)});
      thread_.start([this] { serve(); });
      changed_.notify_all();
      return;
    }
  }
  pending->complete({plat::ERROR_OPERATION_ABORTED, 0});
}

// Arrival order wins over due time: if entries due at 30 ms and 10 ms arrived in that order, at 40
// ms the first one is returned.
std::deque<DeferredCommands::Entry>::iterator DeferredCommands::ready() {
  const Clock::time_point now = Clock::now();
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return !e.held && e.due <= now; });
}

void DeferredCommands::serve() {
  AnnotatedLock lock(mutex_);
  for (;;) {
    if (thread_.stopping()) return;
    auto it = ready();
    if (it == entries_.end()) {
      // The maximum means that no entry is waiting for a time, so the thread sleeps until
      // notified.
      Clock::time_point next = Clock::time_point::max();
      for (const Entry& e : entries_)
        if (!e.held) next = std::min(next, e.due);
      if (next == Clock::time_point::max())
        lock.wait(changed_);
      else
        lock.wait_until(changed_, next);
      continue;
    }
    // Moved out and erased before unlocking, since another thread's defer() would invalidate the
    // iterator.
    Entry entry = std::move(*it);
    entries_.erase(it);
    lock.unlock();
    // Without the lock, a slow command does not block defer() or release(), and a completion may
    // call them.
    entry.pending->complete(entry.run());
    lock.lock();
  }
}

}  // namespace sim::driver
