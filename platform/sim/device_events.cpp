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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (q.events.empty())
    if (lock.wait_until(q.ready, deadline) == std::cv_status::timeout && q.events.empty())
      return std::nullopt;
  DeviceEvent event = std::move(q.events.front());
  q.events.pop_front();
  return event;
}

}  // namespace sim
