// 32-bit writes to device registers (doorbells) in simulated physical memory.
//
// A plain store into an MMIO region would go unnoticed by the simulated device,
// so every register write of the system and of the emulated GPU goes through here.
#pragma once

#include "platform/emulated_gpu.h"

namespace sim {

using plat::emu::mmio_write32;

}  // namespace sim
