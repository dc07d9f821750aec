// The GPU thread as the service core runs it, reduced to what the run loop
// needs: it waits while the versions agree, publishes the pending slots and
// the wanted version, and runs one gpu_run cycle per change; kick() is the
// service's kick (add 1 to the wanted version, wake, wait for the relaunch:
// the version published, the kernels halted or the thread gone).
// A test that plays the service's launch preparation sets before_launch: it
// runs under the GPU mutex with the kernels stopped, before the publication,
// and adds the queue-pair records it rebuilt to the launch's set.
#pragma once

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/gpu/gpu_run.h"

namespace hw_test {

class GpuThreadHarness {
 public:
  GpuThreadHarness(GPUDevice& gpu, DMASpace& dma, const DmaBuffer& ipc_page,
                   std::set<int> queue_pairs = {})
      : gpu_(gpu), dma_(dma), ipc_page_(ipc_page), queue_pairs_(std::move(queue_pairs)) {
    thread_ = std::thread([this] { run(); });
  }
  ~GpuThreadHarness() { stop(); }

  void kick() { kick(false); }
  // The shutdown kick, then the join.
  void stop() {
    if (!thread_.joinable()) return;
    kick(true);
    thread_.join();
  }
  std::vector<int> results() DRAVO_EXCLUDES(mutex_) {
    AnnotatedLock lock(mutex_);
    return results_;
  }
  IPCPage& page() { return *static_cast<IPCPage*>(ipc_page_.host); }

  unsigned cpu_queues = 128;
  unsigned queues_per_drive = 65;
  std::function<void(std::set<int>& queue_pairs)> before_launch;  // set before the first kick

 private:
  void kick(bool shutdown) DRAVO_EXCLUDES(mutex_) {
    AnnotatedLock lock(mutex_);
    if (!running_) return;
    if (shutdown) running_ = false;
    ipc_request_version(page());
    const std::uint64_t asked = ipc_load(page().wanted_version);
    wake_.notify_all();
    // A wake without the answer (spurious, or a broadcast of an earlier cycle)
    // must not return while the launch is still being prepared.
    do lock.wait(relaunched_);
    while (!answered(asked));
  }
  bool answered(std::uint64_t asked) DRAVO_REQUIRES(mutex_) {
    return ended_ || ipc_halted(page()) || ipc_load(page().running_version) == asked;
  }

  void run() DRAVO_EXCLUDES(mutex_) {
    gpu_.select();
    AnnotatedLock lock(mutex_);
    while (running_) {
      if (!ipc_versions_differ(page())) {
        gpu_.flush_unmaps();
        lock.wait(wake_);
        continue;
      }
      std::set<int> queue_pairs = queue_pairs_;
      if (before_launch) before_launch(queue_pairs);
      ipc_publish_pending(page());
      results_.push_back(gpu_run(gpu_, dma_, lock, wake_, relaunched_, ipc_page_, cpu_queues,
                                 queues_per_drive, queue_pairs, false, false));
    }
    ended_ = true;
    relaunched_.notify_all();
  }

  GPUDevice& gpu_;
  DMASpace& dma_;
  const DmaBuffer ipc_page_;
  const std::set<int> queue_pairs_;
  AnnotatedMutex mutex_;  // the GPU mutex
  std::condition_variable wake_;
  std::condition_variable relaunched_;
  bool running_ DRAVO_GUARDED_BY(mutex_) = true;
  bool ended_ DRAVO_GUARDED_BY(mutex_) = false;  // the run loop left
  std::vector<int> results_ DRAVO_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace hw_test
