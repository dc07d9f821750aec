/*
 * Commands go in at the tail and completions come out at the head, where an entry counts as new
 * only if its phase tag matches the current lap's.
 */
#include "platform/sim/driver/host_rings.h"

#include <atomic>
#include <cstring>

namespace sim::driver {

void HostRings::restart() {
  tail_ = head_ = 0;
  phase_ = true;
}

std::uint32_t HostRings::put(const nvme::Command& command) {
  std::memcpy(sq_ + std::size_t{tail_} * sizeof command, &command, sizeof command);
  tail_ = (tail_ + 1) % depth_;
  return tail_;
}

std::optional<nvme::Completion> HostRings::take() {
  auto* slot = reinterpret_cast<nvme::Completion*>(cq_ + std::size_t{head_} * sizeof(nvme::Completion));
  // The status word with the phase tag is the device's last store.
  const std::uint16_t status = std::atomic_ref<std::uint16_t>(slot->status).load(std::memory_order_acquire);
  if (nvme::completion_phase(status) != phase_) return std::nullopt;
  nvme::Completion entry;
  std::memcpy(&entry, slot, sizeof entry);
  entry.status = status;
  // The expected phase flips at the wrap, so entries left from the last lap read as old.
  if (++head_ == depth_) {
    head_ = 0;
    phase_ = !phase_;
  }
  return entry;
}

}  // namespace sim::driver
