// The device behind the 32 PD pages' MMIO region: a doorbell the GPU module
// writes into slot s's page goes to the forwarder (a forwarded NVMe drive) and
// to the emulated drives (a block or test drive); each ignores slots that are
// not its. Runs under the memory map's lock, so it only passes the note on.
#pragma once

#include <cstdint>

#include "platform/sim/driver/dma_memory.h"
#include "platform/sim/driver/doorbell_forwarder.h"
#include "platform/sim/driver/emulated_drives.h"
#include "platform/sim/machine/physical_memory.h"

namespace sim::driver {

class PdPageDoorbells final : public MmioDevice {
 public:
  PdPageDoorbells(DoorbellForwarder& forwarder, EmulatedDrives& drives)
      : forwarder_(forwarder), drives_(drives) {}

  void mmio_write(std::uint64_t offset, std::uint32_t value) override {
    const int slot = static_cast<int>(offset / kPageSize);
    if (slot >= kPdSlots) return;
    const auto at = static_cast<std::uint32_t>(offset % kPageSize);
    forwarder_.rang(slot, at);
    drives_.rang(slot, at, value);
  }

 private:
  DoorbellForwarder& forwarder_;
  EmulatedDrives& drives_;
};

}  // namespace sim::driver
