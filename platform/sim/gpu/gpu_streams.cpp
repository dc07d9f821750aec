/*
 * Maps handles to streams and turns the ordering rule into points that each item waits for. submit
 * takes the points and queues the item under one lock; the synchronize calls take a snapshot under
 * that lock but wait without it. Destroyed streams move to retired_, where they still count as
 * work to wait for until they are idle.
 */
#include "platform/sim/gpu/gpu_streams.h"

#include <algorithm>

namespace sim {
namespace {

std::uintptr_t key(plat::cudaStream_t handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

GpuStreams::GpuStreams() : default_stream_(std::make_shared<GpuStream>()) {}

plat::cudaStream_t GpuStreams::create() {
  AnnotatedLock lock(mutex_);
  drop_finished_retired();
  // Handles count up from 1 and are not reused, so 0 stays the default stream and a stale handle
  // stays unknown.
  const std::uintptr_t handle = next_handle_++;
  live_.emplace(handle, std::make_shared<GpuStream>());
  return reinterpret_cast<plat::cudaStream_t>(handle);
}

bool GpuStreams::destroy(plat::cudaStream_t handle) {
  AnnotatedLock lock(mutex_);
  auto it = live_.find(key(handle));
  if (it == live_.end()) return false;
  retired_.push_back(std::move(it->second));
  live_.erase(it);
  drop_finished_retired();
  return true;
}

std::shared_ptr<GpuStream> GpuStreams::find(plat::cudaStream_t handle) const {
  AnnotatedLock lock(mutex_);
  if (handle == nullptr) return default_stream_;
  auto it = live_.find(key(handle));
  return it == live_.end() ? nullptr : it->second;
}

StreamPoint GpuStreams::submit(plat::cudaStream_t handle, std::function<void()> work) {
  AnnotatedLock lock(mutex_);
  std::shared_ptr<GpuStream> stream;
  std::vector<StreamPoint> after;
  if (handle == nullptr) {
    stream = default_stream_;
    // If two other streams have 3 and 5 items queued, this item waits for their counts 3 and 5.
    after = points_of_all();
  } else {
    auto it = live_.find(key(handle));
    // The work is dropped without running.
    if (it == live_.end()) return {};
    stream = it->second;
    after.push_back({default_stream_, default_stream_->queued()});
  }
  // Queued under mutex_, so no other submit can slip between the points taken and this item.
  const std::uint64_t count = stream->enqueue(std::move(work), std::move(after));
  return {stream, count};
}

void GpuStreams::synchronize() {
  for (const StreamPoint& p : everything_queued()) p.stream->wait_for(p.count);
}

bool GpuStreams::synchronize(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const StreamPoint& p : everything_queued()) {
    // One deadline covers all streams: of 100 ms, a first wait of 70 leaves 30. Clamping to 0
    // still lets a stream that has already finished pass.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!p.stream->wait_for(p.count, std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

void GpuStreams::clear() {
  AnnotatedLock lock(mutex_);
  live_.clear();
  retired_.clear();
}

std::vector<StreamPoint> GpuStreams::points_of_all() const {
  std::vector<StreamPoint> points;
  for (const auto& [handle, stream] : live_) points.push_back({stream, stream->queued()});
  for (const auto& stream : retired_) points.push_back({stream, stream->queued()});
  return points;
}

std::vector<StreamPoint> GpuStreams::everything_queued() const {
  AnnotatedLock lock(mutex_);
  std::vector<StreamPoint> points = points_of_all();
  points.push_back({default_stream_, default_stream_->queued()});
  return points;
}

void GpuStreams::drop_finished_retired() {
  std::erase_if(retired_, [](const std::shared_ptr<GpuStream>& s) { return s->idle(); });
}

}  // namespace sim
