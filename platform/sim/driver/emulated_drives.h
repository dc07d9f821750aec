// The drives the driver serves itself: block drives (a disk of the machine,
// registered with IOCTL_BLK_CREATE) and test drives (IOCTL_ID_ALLOC). To the
// GPU module they look like NVMe controllers: it writes commands into the
// slot's preallocated PD rings and rings queue q in the slot's page (tail at
// 8q, head at 8q + 4); the driver fetches the commands, runs them against the
// drive's blocks and posts the completions with the phase tag.
//
// Served: Read, Write, Flush, Dataset Management (deallocate), namespace 1.
// Like a controller's registers, the doorbells the drive acts on are the
// values written into the page (not what the page holds), and they go back to
// 0 with the drive's queues on IOCTL_BLK_RESET. A queue also starts anew when
// its completion ring was rewritten (the last completion the driver posted is
// gone: the server zeroes both rings when it sets a queue up again), so a test
// drive, which the server never resets, follows the GPU module's queue
// restarts; an all-zero submission entry is never a command (the GPU module
// always names namespace 1) and is left for the command to come.
//
// One serving thread for all slots, started with the first drive and joined
// by the destructor; rang() only notes the doorbell (it runs under the memory
// map's lock).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/dma_memory.h"
#include "platform/sim/driver/driver_counters.h"
#include "platform/sim/driver/worker_thread.h"
#include "platform/sim/machine/block_store.h"
#include "platform/sim/machine/nvme_defs.h"

namespace sim::driver {

class EmulatedDrives {
 public:
  struct Drive {
    std::shared_ptr<BlockStore> store;
    std::function<bool()> present;  // false: commands fail with Namespace Not Ready
    std::uint32_t lba_shift = 9;
    int queues = kPdQueues;         // queue ids 1..queues
    std::uint32_t depth = 512;      // entries of each ring
    std::vector<std::uint8_t*> sq;  // host address of the ring of queue q at [q - 1]
    std::vector<std::uint8_t*> cq;
  };

  explicit EmulatedDrives(DriverCounters& counters) : counters_(counters) {}
  ~EmulatedDrives() { stop(); }
  EmulatedDrives(const EmulatedDrives&) = delete;
  EmulatedDrives& operator=(const EmulatedDrives&) = delete;

  void attach(int slot, Drive drive);
  // After it returns the slot's queues are no longer served.
  void detach(int slot);
  // Every queue of the slot starts anew.
  void restart(int slot);
  // A doorbell write into the slot's page (from the MMIO callback).
  void rang(int slot, std::uint32_t offset, std::uint32_t value);
  // Ends serving for good and joins the thread.
  void stop();

 private:
  struct Queue {
    std::uint32_t head = 0;     // next submission entry to fetch
    std::uint32_t cq_tail = 0;  // next completion slot
    bool phase = true;
    bool posted = false;  // a completion was posted since the start
  };
  static constexpr int kDoorbells = 2 * (kPdQueues + 1);
  struct Served {
    Drive drive;
    std::vector<Queue> queues;
    bool restart = false;  // guarded by the owner's mutex_
    // Written by rang(), read by the serving thread: tail of q at 2q, head at 2q + 1.
    std::array<std::atomic<std::uint32_t>, kDoorbells> doorbells{};
  };

  void run();
  // Serves what the slot's queues hold; true when a command was taken.
  bool serve(Served& served);
  bool serve_queue(Served& served, int qid);
  std::uint16_t execute(const Drive& drive, const nvme::Command& command);

  DriverCounters& counters_;
  AnnotatedMutex mutex_;
  std::condition_variable changed_;
  std::array<std::shared_ptr<Served>, kPdSlots> slots_ DRAVO_GUARDED_BY(mutex_){};
  std::array<bool, kPdSlots> rung_ DRAVO_GUARDED_BY(mutex_){};
  int serving_ DRAVO_GUARDED_BY(mutex_) = -1;
  WorkerThread thread_;  // started and asked under mutex_; stop takes mutex_ itself
};

}  // namespace sim::driver
