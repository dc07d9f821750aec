/*
 * Runs queued work on one worker thread and counts it, so a point in the stream is simply a number
 * of finished items. enqueue appends an item and returns the new queued_ total; run takes items
 * from the front, waits for their points on other streams, runs them and raises finished_. One
 * mutex guards this state, and one condition variable wakes both the worker and the waiters.
 */
#include "platform/sim/gpu/gpu_stream.h"

namespace sim {

GpuStream::GpuStream() : worker_([this] { run(); }) {}

GpuStream::~GpuStream() {
  {
    AnnotatedLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::uint64_t GpuStream::enqueue(std::function<void()> work, std::vector<StreamPoint> after) {
  std::uint64_t point;
  {
    AnnotatedLock lock(mutex_);
    items_.push_back({std::move(work), std::move(after)});
    point = ++queued_;
  }
  changed_.notify_all();
  return point;
}

std::uint64_t GpuStream::queued() const {
  AnnotatedLock lock(mutex_);
  return queued_;
}

bool GpuStream::idle() const {
  AnnotatedLock lock(mutex_);
  return finished_ == queued_;
}

void GpuStream::wait_for(std::uint64_t count) const {
  AnnotatedLock lock(mutex_);
  while (finished_ < count) lock.wait(changed_);
}

bool GpuStream::wait_for(std::uint64_t count, std::chrono::milliseconds timeout) const {
  AnnotatedLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (finished_ < count)
    if (lock.wait_until(changed_, deadline) == std::cv_status::timeout) return finished_ >= count;
  return true;
}

void GpuStream::run() {
  AnnotatedLock lock(mutex_);
  for (;;) {
    while (!closing_ && items_.empty()) lock.wait(changed_);
    if (items_.empty()) return;  // closing, and every queued item has run
    Item item = std::move(items_.front());
    items_.pop_front();
    // Unlocked while the item waits and runs, so other threads can still queue work and read the
    // counts.
    lock.unlock();
    for (const StreamPoint& point : item.after) point.stream->wait_for(point.count);
    item.work();
    item = {};  // drops the points, and with them possibly the last hold on another stream
    lock.lock();
    ++finished_;
    changed_.notify_all();
  }
}

}  // namespace sim
