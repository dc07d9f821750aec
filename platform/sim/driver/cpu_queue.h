// One CPU queue of a drive group, the driver's side: the GPU module is its
// controller. The driver writes 64-byte commands into the 64 KiB submission
// ring (1024 entries) and the tail into the group's doorbell page at 8q; the
// GPU module posts 16-byte completions into the 16 KiB completion ring with the
// phase tag, and the driver writes its completion head at 8q + 4. The page is
// host memory the GPU module polls, so the doorbells are plain stores.
//
// Many commands may be outstanding, one per command id. A caller waits for its
// own completion and reaps whatever else has completed meanwhile, polling with
// a short back-off (the GPU module raises no interrupt). A command whose caller
// gave up keeps its id and its buffer until its completion comes or the group
// is reset, so a late transfer never lands in pages already reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/driver_counters.h"
#include "platform/sim/driver/host_rings.h"
#include "platform/sim/driver/transfer_buffer.h"
#include "platform/win32_types.h"

namespace sim::driver {

class CpuQueue {
 public:
  static constexpr std::uint32_t kDepth = 1024;

  CpuQueue(std::uint16_t qid, std::uint8_t* sq, std::uint8_t* cq, std::uint8_t* doorbell_page,
           DriverCounters& counters);

  struct Outcome {
    plat::DWORD error = plat::ERROR_SUCCESS;  // ERROR_TIMEOUT, ERROR_OPERATION_ABORTED, or the status's
    std::unique_ptr<TransferBuffer> buffer;   // handed back once the command completed
  };
  // Submits the command (its cid is chosen here) with its buffer and waits for
  // its completion until `deadline`.
  Outcome run(nvme::Command command, std::unique_ptr<TransferBuffer> buffer,
              std::chrono::steady_clock::time_point deadline);

  // The group was reset: outstanding commands end with ERROR_OPERATION_ABORTED,
  // their buffers go back, and the rings start anew (the completion ring
  // zeroed; the server rewrites both before the GPU module runs again).
  void restart();

  std::uint16_t qid() const { return qid_; }

 private:
  enum class State : std::uint8_t { Free, Waiting, Abandoned, Done };
  struct Slot {
    State state = State::Free;
    std::uint16_t status = 0;
    std::uint64_t generation = 0;  // of the rings the command was put on
    std::unique_ptr<TransferBuffer> buffer;
  };

  void reap() DRAVO_REQUIRES(mutex_);
  void store_doorbell(std::uint32_t offset, std::uint32_t value);

  const std::uint16_t qid_;
  std::uint8_t* const page_;
  std::uint8_t* const cq_;
  DriverCounters& counters_;

  AnnotatedMutex mutex_;
  HostRings rings_ DRAVO_GUARDED_BY(mutex_);
  std::vector<Slot> slots_ DRAVO_GUARDED_BY(mutex_);  // index = command id
  std::uint32_t outstanding_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::uint16_t next_cid_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t generation_ DRAVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim::driver
