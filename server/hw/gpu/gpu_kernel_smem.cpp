/*
 * Sets two shared-memory attributes on a kernel, then reads the kernel's attributes back for the
 * debug log. The first CUDA call that fails is logged and returned, so attributes set before it
 * stay set.
 */
#include "server/hw/gpu/gpu_kernel_smem.h"

#include <spdlog/spdlog.h>

using namespace plat;

namespace {
// The attribute is a percentage of the configurable on-chip memory; CUDA treats it as a
// preference, not a guarantee.
constexpr int kWholeCarveout = 100;
}  // namespace

cudaError_t gpu_set_kernel_smem(const void* kernel, int bytes, const char* name) {
  if (cudaError_t rc = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout,
                                            kWholeCarveout);
      rc != cudaSuccess) {
    spdlog::error("Set {} shared memory carve-out preference failed", name);
    return rc;
  }
  // CUDA refuses a launch that asks for more dynamic shared memory than this limit, so it has to
  // be set first.
  if (cudaError_t rc =
          cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
      rc != cudaSuccess) {
    spdlog::error("Set {} shared memory size:{} failed", name, bytes);
    return rc;
  }
  cudaFuncAttributes attributes{};
  if (cudaError_t rc = cudaFuncGetAttributes(&attributes, kernel); rc != cudaSuccess) {
    spdlog::error("Get {} shared memory attributes failed", name);
    return rc;
  }
  spdlog::debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name,
                attributes.preferredShmemCarveout, attributes.sharedSizeBytes,
                attributes.maxDynamicSharedSizeBytes);
  return cudaSuccess;
}
