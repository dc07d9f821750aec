#include "platform/sim/device_events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace sim {
namespace {

struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DeviceEvent> events;  // guarded by mutex
};

EventQueue& queue() {
  static EventQueue q;
  return q;
}

}  // namespace

void post_device_event(DeviceEvent event) {
  EventQueue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    q.events.push_back(std::move(event));
  }
  q.ready.notify_one();
}

std::optional<DeviceEvent> next_device_event(std::chrono::milliseconds timeout) {
  EventQueue& q = queue();
  std::unique_lock lock(q.mutex);
  if (!q.ready.wait_for(lock, timeout, [&] { return !q.events.empty(); })) return std::nullopt;
  DeviceEvent event = std::move(q.events.front());
  q.events.pop_front();
  return event;
}

}  // namespace sim
