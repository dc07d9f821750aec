/*
 * Forwards each register write to the simulated physical memory's write32().
 */
#include "platform/sim/mmio.h"

#include "platform/sim/machine/physical_memory.h"

void plat::emu::mmio_write32(volatile void* host_address, std::uint32_t value) {
  sim::PhysicalMemory::instance().write32(host_address, value);
}
