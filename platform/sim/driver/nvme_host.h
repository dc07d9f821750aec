// The driver's side of one NVMe controller it holds: the admin queue, the
// controller's last I/O queue kept for the driver's own commands (internal
// I/O, deallocation, security protocol), and the reset that (re)creates the
// I/O queues the GPU module submits to on the slot's preallocated rings.
//
// The controller is brought up (enabled, admin and own queue created) on the
// first command that needs it; a reset disables it, enables it again and
// creates own queue and I/O queues 1..n. Commands are one at a time; each
// waits for its completion (the controller's interrupt) up to the controller's
// time-out, and fails at once when the controller has vanished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/host_rings.h"
#include "platform/sim/driver/page_pool.h"
#include "platform/sim/machine/nvme_controller.h"
#include "platform/win32_types.h"

namespace sim::driver {

class NvmeHost {
 public:
  struct QueueRings {
    std::uint64_t sq = 0;  // physical addresses
    std::uint64_t cq = 0;
  };

  NvmeHost(std::shared_ptr<NvmeController> controller, PagePool& pages);
  ~NvmeHost();
  NvmeHost(const NvmeHost&) = delete;
  NvmeHost& operator=(const NvmeHost&) = delete;

  NvmeController& controller() const { return *controller_; }
  // The queue id the driver keeps for itself: the controller's last.
  std::uint16_t own_qid() const { return static_cast<std::uint16_t>(controller_->config().io_queues); }

  // Disables and enables the controller, then creates I/O queue q (1-based, in
  // order) on queues[q - 1], each of `depth` entries, without interrupts.
  plat::DWORD reset(const std::vector<QueueRings>& queues, std::uint32_t depth);
  plat::DWORD disable();

  // Byte ranges of the namespace, whole logical blocks.
  plat::DWORD read(std::uint64_t offset, void* out, std::uint64_t length);
  plat::DWORD write(std::uint64_t offset, const void* data, std::uint64_t length);
  plat::DWORD flush();
  // Deallocates logical blocks [0, blocks).
  plat::DWORD deallocate(std::uint64_t blocks);
  plat::DWORD security_send(std::uint8_t protocol, std::uint16_t comid, const void* data,
                            std::uint32_t length);
  plat::DWORD security_receive(std::uint8_t protocol, std::uint16_t comid, void* out, std::uint32_t length);

 private:
  // Woken by the controller's interrupts; shared with the handler, which may
  // still run while the host goes away.
  struct Interrupts {
    AnnotatedMutex mutex;
    std::condition_variable raised;
    std::uint64_t count DRAVO_GUARDED_BY(mutex) = 0;
  };

  plat::DWORD ensure_enabled() DRAVO_REQUIRES(mutex_);
  plat::DWORD enable(const std::vector<QueueRings>& queues, std::uint32_t depth)
      DRAVO_REQUIRES(mutex_);
  plat::DWORD set_enabled(bool enable) DRAVO_REQUIRES(mutex_);
  plat::DWORD admin(nvme::Command command) DRAVO_REQUIRES(mutex_);
  plat::DWORD own_io(nvme::Command command) DRAVO_REQUIRES(mutex_);
  plat::DWORD run(HostRings& rings, std::uint16_t qid, nvme::Command command)
      DRAVO_REQUIRES(mutex_);
  plat::DWORD transfer(std::uint8_t opcode, std::uint64_t offset, void* data, std::uint64_t length);
  bool vanished() const;
  std::uint32_t load(std::uint32_t offset) const;
  void store(std::uint32_t offset, std::uint32_t value) const;

  const std::shared_ptr<NvmeController> controller_;
  PagePool& pages_;
  const std::shared_ptr<Interrupts> interrupts_ = std::make_shared<Interrupts>();
  const MemoryRegion* queues_memory_ = nullptr;  // admin SQ, admin CQ, own SQ, own CQ pages

  AnnotatedMutex mutex_;            // one command at a time
  HostRings admin_ DRAVO_GUARDED_BY(mutex_);
  HostRings own_ DRAVO_GUARDED_BY(mutex_);
  bool enabled_ DRAVO_GUARDED_BY(mutex_) = false;  // brought up by this host
  std::uint16_t next_cid_ DRAVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim::driver
