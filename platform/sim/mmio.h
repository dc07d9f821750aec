// 32-bit writes to device registers (doorbells) in simulated physical memory.
//
// A plain store into an MMIO region would go unnoticed by the simulated device,
// so every register write of the system and of the emulated GPU goes through here.
#pragma once

#include <cstdint>

namespace sim {

// Stores `value` at `host_address` and, when the address lies in an MMIO region,
// notifies the region's device.
void mmio_write32(volatile void* host_address, std::uint32_t value);

}  // namespace sim
