// The device printf buffer of the GPU module: set up for every launch, freed
// after a normal end, and read into the server log after a GPU error.
//
// The launch set-up and the free run on the GPU thread; dump_gpu_printf runs on
// the worker thread once the kernels no longer write. A mutex keeps the
// buffer's address and read position consistent between them.
#pragma once

#include <cstdint>

#include "platform/cuda_runtime.h"

inline constexpr std::uint32_t kGpuPrintfBufferBytes = 65536;

// Allocates and zeroes the buffer and tells the module where it is: cudaSuccess,
// or the CUDA error after logging "Failed to init cuPrintf".
plat::cudaError_t gpu_printf_init();
void gpu_printf_free();

// Logs, at error level, every record written since the last dump or set-up.
void dump_gpu_printf();
