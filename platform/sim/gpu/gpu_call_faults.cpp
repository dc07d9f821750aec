/*
 * Keeps a table of armed faults, at most one per call name, and counts each one down as the call
 * is used. Arming checks the name against a fixed list, so a misspelt name is refused at once
 * instead of never firing. A mutex covers the table, so concurrent uses are counted one by one.
 */
#include "platform/sim/gpu/gpu_call_faults.h"

#include <algorithm>
#include <iterator>
#include <cerrno>

namespace sim {
namespace {

// Every call of platform/cuda_runtime.h, platform/cuda_driver.h and platform/nvml.h that can fail.
constexpr std::string_view kCalls[] = {
    // CUDA runtime
    "cudaSetDevice", "cudaSetDeviceFlags", "cudaGetDeviceProperties_v2", "cudaDeviceGetAttribute",
    "cudaDeviceGetLimit", "cudaDeviceSetLimit", "cudaDriverGetVersion", "cudaHostRegister",
    "cudaHostUnregister", "cudaHostGetDevicePointer", "cudaMalloc", "cudaFree", "cudaMemset",
    "cudaMemcpy", "cudaMemcpyAsync", "cudaMemcpyToSymbol", "cudaMemcpyFromSymbolAsync",
    "cudaGetSymbolAddress", "cudaStreamCreate", "cudaStreamDestroy", "cudaStreamSynchronize",
    "cudaStreamQuery", "cudaDeviceSynchronize", "cudaFuncSetAttribute", "cudaFuncGetAttributes",
    "cudaLaunchKernel", "cudaGetLastError",
    // CUDA driver API
    "cuDeviceGet", "cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease_v2", "cuMemAlloc_v2",
    "cuMemFree_v2", "cuPointerGetAttribute", "cuPointerSetAttribute",
    // NVML
    "nvmlInit", "nvmlDeviceGetHandleByUUID", "nvmlDeviceSetComputeMode",
    "nvmlDeviceSetGpuLockedClocks", "nvmlDeviceGetClockInfo", "nvmlDeviceGetDriverModel_v2",
    "nvmlDeviceSetDriverModel",
};

bool is_gpu_call(std::string_view call) {
  return std::find(std::begin(kCalls), std::end(kCalls), call) != std::end(kCalls);
}

}  // namespace

int GpuCallFaults::arm(std::string_view call, unsigned nth_use, int code) {
  if (!is_gpu_call(call) || nth_use == 0) return -EINVAL;
  std::lock_guard lock(mutex_);
  // Arming a name again replaces both its count and its code; the earlier fault is dropped.
  armed_.insert_or_assign(std::string(call), Armed{nth_use, code});
  return 0;
}

int GpuCallFaults::use(std::string_view call) {
  std::lock_guard lock(mutex_);
  auto it = armed_.find(call);
  // Armed with 2, the first use brings the count to 1 and returns 0; the second brings it to 0,
  // and the entry is erased below so that later uses run normally.
  if (it == armed_.end() || --it->second.uses_left > 0) return 0;
  const int code = it->second.code;
  armed_.erase(it);
  return code;
}

void GpuCallFaults::clear() {
  std::lock_guard lock(mutex_);
  armed_.clear();
}

}  // namespace sim
