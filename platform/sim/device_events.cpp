/*
 * Keeps two process-wide objects, each behind its own mutex: a first-in, first-out queue of device
 * events and one replaceable callback. Posting wakes a waiting reader, which takes the event at
 * the front. As the locks are separate, the callback can post events while the follower's lock is
 * held.
 */
#include "platform/sim/device_events.h"

#include <condition_variable>
#include <deque>

#include "platform/annotated_mutex.h"

namespace sim {
namespace {

struct EventQueue {
  AnnotatedMutex mutex;
  std::condition_variable ready;
  std::deque<DeviceEvent> events DRAVO_GUARDED_BY(mutex);
};

EventQueue& queue() {
  static EventQueue q;
  return q;
}

struct Follower {
  AnnotatedMutex mutex;
  std::function<void(bool)> follow DRAVO_GUARDED_BY(mutex);
};

Follower& follower() {
  static Follower f;
  return f;
}

}  // namespace

void post_device_event(DeviceEvent event) {
  EventQueue& q = queue();
  {
    AnnotatedLock lock(q.mutex);
    q.events.push_back(std::move(event));
  }
  q.ready.notify_one();
}

std::optional<DeviceEvent> next_device_event(std::chrono::milliseconds timeout) {
  EventQueue& q = queue();
  AnnotatedLock lock(q.mutex);
  // Fixed once, so a wakeup that finds the queue empty does not lengthen the wait. An event that
  // came in just as the time ran out is still returned.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (q.events.empty())
    if (lock.wait_until(q.ready, deadline) == std::cv_status::timeout && q.events.empty())
      return std::nullopt;
  DeviceEvent event = std::move(q.events.front());
  q.events.pop_front();
  return event;
}

void set_change_follower(std::function<void(bool from_now)> follow) {
  Follower& f = follower();
  AnnotatedLock lock(f.mutex);
  f.follow = std::move(follow);
}

// Held while following, so a machine being replaced waits for the follower to finish.
void follow_shared_changes(bool from_now) {
  Follower& f = follower();
  AnnotatedLock lock(f.mutex);
  if (f.follow) f.follow(from_now);
}

}  // namespace sim
