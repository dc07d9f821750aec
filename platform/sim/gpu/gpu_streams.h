// The emulated GPU's streams by handle, and the order between them.
//
// The default stream (handle 0) runs its work after the earlier work of every other stream, and
// their later work waits for it; other streams run concurrently with one another. A destroyed
// stream's handle is gone at once while its queued work still runs to the end. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/gpu_stream.h"

namespace sim {

class GpuStreams {
 public:
  GpuStreams();

  plat::cudaStream_t create();
  // False for an unknown handle or the default stream.
  bool destroy(plat::cudaStream_t handle);
  // The stream of a handle (0: the default stream), nullptr for an unknown handle.
  std::shared_ptr<GpuStream> find(plat::cudaStream_t handle) const;

  // Queues `work` on the stream in the order described above; returns the point at which it is
  // done, with no stream for an unknown handle.
  StreamPoint submit(plat::cudaStream_t handle, std::function<void()> work);

  // Waits for all work queued so far on every stream, destroyed ones included.
  void synchronize();
  // The same, giving up after `timeout`; false when work is still running then.
  bool synchronize(std::chrono::milliseconds timeout);

  // Destroys every stream but the default one. Call only when no work is running.
  void clear();

 private:
  std::vector<StreamPoint> points_of_all() const DRAVO_REQUIRES(mutex_);
  std::vector<StreamPoint> everything_queued() const;
  void drop_finished_retired() DRAVO_REQUIRES(mutex_);

  mutable AnnotatedMutex mutex_;
  std::shared_ptr<GpuStream> default_stream_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::uintptr_t, std::shared_ptr<GpuStream>> live_ DRAVO_GUARDED_BY(mutex_);  // by handle
  std::vector<std::shared_ptr<GpuStream>> retired_ DRAVO_GUARDED_BY(mutex_);
  std::uintptr_t next_handle_ DRAVO_GUARDED_BY(mutex_) = 1;
};

}  // namespace sim
