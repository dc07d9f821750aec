// Runs one kernel launch on the emulated GPU: one host thread per block, each with the block's
// context and its own dynamic shared memory, and returns when every block has returned. A
// persistent kernel therefore keeps its stream busy until it ends by itself.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/sim/gpu/emulated_device.h"

namespace sim {

void run_grid(const std::function<void()>& kernel, emu::Dim3 grid, emu::Dim3 block,
              std::size_t dynamic_shared);

}  // namespace sim
