// One stream of the emulated GPU: a host thread that runs the stream's work one item at a time,
// in the order it was queued. An item may first wait for other streams to reach a given point;
// that is how the default stream and the other streams keep their order (gpu_streams.h).
//
// Every method may be called from any thread. The destructor lets the queued work finish and
// joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"

namespace sim {

class GpuStream;

// A point in a stream's work: done once the stream has finished `count` items.
struct StreamPoint {
  std::shared_ptr<GpuStream> stream;
  std::uint64_t count = 0;
};

class GpuStream {
 public:
  GpuStream();
  GpuStream(const GpuStream&) = delete;
  GpuStream& operator=(const GpuStream&) = delete;
  ~GpuStream();

  // Queues `work` to run after this stream's earlier work and after every point in `after`;
  // returns the point at which it is done.
  std::uint64_t enqueue(std::function<void()> work, std::vector<StreamPoint> after);

  // How many items were queued so far: the point at which all of them are done.
  std::uint64_t queued() const;
  bool idle() const;
  void wait_for(std::uint64_t count) const;
  // False when the point was not reached within `timeout`.
  bool wait_for(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Item {
    std::function<void()> work;
    std::vector<StreamPoint> after;
  };
  void run();

  mutable AnnotatedMutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_ DRAVO_GUARDED_BY(mutex_);
  std::uint64_t queued_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t finished_ DRAVO_GUARDED_BY(mutex_) = 0;
  bool closing_ DRAVO_GUARDED_BY(mutex_) = false;
  std::thread worker_;          // last member: starts once the rest is set up
};

}  // namespace sim
