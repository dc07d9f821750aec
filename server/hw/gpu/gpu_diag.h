// The GPU side of the diagnostic report after a GPU error.
#pragma once

#include <cstddef>

// Bytes of the report buffer: the RAID command pool's use count at 0, the pool
// at 8 and the parity job pool behind it.
inline constexpr std::size_t kGpuDiagBytes = 140525600;

// Copies the module's pools into `buffer` (kGpuDiagBytes long) on a private
// stream: 0, or -1 after logging the failing copy.
int gpu_diag_dump(void* buffer);
