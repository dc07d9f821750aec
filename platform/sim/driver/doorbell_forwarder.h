// Doorbell forwarding: for a drive whose doorbells the driver forwards, the GPU
// module rings queue q in the slot's 4 KiB page (tail at 8q, head at 8q + 4)
// and the driver rings the controller's own doorbells with the same values.
//
// A write into a forwarded page is noted where it happens (under the memory
// map's lock, so nothing but a note) and carried over by the forwarding thread
// with sim::mmio_write32; only the latest value of each doorbell matters. The
// thread starts with the first forwarded slot and is joined by the destructor.
#pragma once

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstdint>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/dma_memory.h"
#include "platform/sim/driver/worker_thread.h"

namespace sim::driver {

class DoorbellForwarder {
 public:
  DoorbellForwarder() = default;
  ~DoorbellForwarder() { stop_all(); }
  DoorbellForwarder(const DoorbellForwarder&) = delete;
  DoorbellForwarder& operator=(const DoorbellForwarder&) = delete;

  // Forwards queues 1..queues of `slot` from its page to the controller's
  // doorbells (`registers` is the controller's BAR 0, `stride` its doorbell stride).
  void start(int slot, const volatile std::uint8_t* page, volatile std::uint8_t* registers,
             std::uint32_t stride, int queues);
  // After it returns nothing more of the slot reaches the controller.
  void stop(int slot);
  bool forwarding(int slot) const;

  // Ends forwarding for good and joins the thread.
  void stop_all();

  // A doorbell write at `offset` of the slot's page (from the MMIO callback).
  void rang(int slot, std::uint32_t offset);

 private:
  static constexpr int kDoorbells = 2 * (kPdQueues + 1);
  struct Target {
    bool active = false;
    const volatile std::uint8_t* page = nullptr;
    volatile std::uint8_t* registers = nullptr;
    std::uint32_t stride = 4;
    int queues = 0;
    std::bitset<kDoorbells> dirty;
  };
  void run();

  mutable AnnotatedMutex mutex_;
  std::condition_variable changed_;
  std::array<Target, kPdSlots> targets_ DRAVO_GUARDED_BY(mutex_){};
  bool busy_ DRAVO_GUARDED_BY(mutex_) = false;  // values in flight
  WorkerThread thread_;  // started and asked under mutex_; stop takes mutex_ itself
};

}  // namespace sim::driver
