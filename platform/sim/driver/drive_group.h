// A drive group as the driver keeps it: what IOCTL_DG_CREATE and
// IOCTL_DG_RESUME told it, its CPU queues, and its started virtual drives.
//
// The CPU queues are queue ids 1..128 on the group's preallocated DG rings and
// its DG page; the driver uses the first min(CPU count, 128) of them, one per
// CPU, and an I/O enters the queue of the CPU its caller runs on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/sim/driver/cpu_queue.h"
#include "platform/sim/driver/dma_memory.h"
#include "platform/sim/driver/driver_records.h"

namespace sim::driver {

class VirtualDrive;

class GroupQueues {
 public:
  // Queues of group `dg` on its rings; `used` of them carry I/O. The group's
  // page is zeroed: every queue starts empty.
  GroupQueues(int dg, const DmaMemory& dma, std::uint32_t used, DriverCounters& counters);

  // The queue of the CPU the calling thread runs on.
  CpuQueue& for_this_cpu();
  CpuQueue& queue(std::uint16_t qid) { return *queues_[qid - 1]; }
  std::uint32_t used() const { return used_; }
  // Outstanding commands are aborted and every queue starts anew.
  void restart();

 private:
  std::vector<std::unique_ptr<CpuQueue>> queues_;  // queue id q at [q - 1]
  const std::uint32_t used_;
};

struct DriveGroup {
  DgCreateRecord created;
  std::uint32_t state_code = 0;  // the latest of create and resume
  bool read_only = false;
  std::vector<MemberEntry> members;
  std::shared_ptr<GroupQueues> queues;
  std::map<std::uint32_t, std::shared_ptr<VirtualDrive>> vds;  // by VD id
};

}  // namespace sim::driver
