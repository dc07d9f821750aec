#include "platform/sim/gpu/gpu_stream.h"

namespace sim {

GpuStream::GpuStream() : worker_([this] { run(); }) {}

GpuStream::~GpuStream() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::uint64_t GpuStream::enqueue(std::function<void()> work, std::vector<StreamPoint> after) {
  std::uint64_t point;
  {
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(work), std::move(after)});
    point = ++queued_;
  }
  changed_.notify_all();
  return point;
}

std::uint64_t GpuStream::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool GpuStream::idle() const {
  std::lock_guard lock(mutex_);
  return finished_ == queued_;
}

void GpuStream::wait_for(std::uint64_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ >= count; });
}

bool GpuStream::wait_for(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

void GpuStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !items_.empty(); });
    if (items_.empty()) return;  // closing, and every queued item has run
    Item item = std::move(items_.front());
    items_.pop_front();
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
