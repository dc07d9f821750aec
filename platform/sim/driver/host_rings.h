// The host's cursors on one NVMe queue pair: where the next command goes in
// the submission ring and where the next completion will appear in the
// completion ring (found by its phase tag). Ringing the doorbells is the
// caller's: MMIO writes for a controller, plain stores into a drive group's
// page for the GPU module. Not thread-safe; the owner serialises.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/sim/machine/nvme_defs.h"

namespace sim::driver {

class HostRings {
 public:
  HostRings(std::uint8_t* sq, std::uint8_t* cq, std::uint32_t depth) : sq_(sq), cq_(cq), depth_(depth) {}

  std::uint32_t depth() const { return depth_; }
  // Both cursors back to the start of the rings (which their owner zeroes).
  void restart();
  // Writes the command at the tail; the new tail for the doorbell.
  std::uint32_t put(const nvme::Command& command);
  // The completion at the head when its phase tag says it is new; the head
  // moves on (the new head is head()).
  std::optional<nvme::Completion> take();
  std::uint32_t head() const { return head_; }

 private:
  std::uint8_t* const sq_;
  std::uint8_t* const cq_;
  const std::uint32_t depth_;
  std::uint32_t tail_ = 0;
  std::uint32_t head_ = 0;
  bool phase_ = true;
};

}  // namespace sim::driver
