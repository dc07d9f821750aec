// Shared-memory settings of a persistent kernel before its launch.
#pragma once

#include "platform/cuda_runtime.h"

// Prefers the whole carve-out as shared memory, allows `bytes` of dynamic
// shared memory, and logs the kernel's attributes under `name`. cudaSuccess or
// the CUDA error after logging it.
plat::cudaError_t gpu_set_kernel_smem(const void* kernel, int bytes, const char* name);

template <class... A>
plat::cudaError_t gpu_set_kernel_smem(void (*kernel)(A...), int bytes, const char* name) {
  return gpu_set_kernel_smem(reinterpret_cast<const void*>(kernel), bytes, name);
}
