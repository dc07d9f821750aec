// The CUDA driver API calls of platform/cuda_driver.h, answered by the simulated GPU.
#include "platform/cuda_driver.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/gpu.h"

namespace plat {
namespace {

// One driver call: its fault knob, a machine without a GPU, a driver that no runtime call has
// initialised yet, then the call's own answer.
template <class F>
CUresult answer(const char* call, F&& body) {
  sim::Gpu& gpu = sim::gpu();
  if (int code = gpu.use_call(call)) return static_cast<CUresult>(code);
  const auto [present, started] = gpu.locked([](sim::GpuState& s) {
    return std::pair{s.facts.present, s.runtime_started};
  });
  if (!present) return CUDA_ERROR_NO_DEVICE;
  if (!started) return CUDA_ERROR_NOT_INITIALIZED;
  return body(gpu);
}

CUresult check_device(CUdevice device) {
  return device == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

// Stands for the device's primary context; callers only hand it back.
CUcontext primary_context() {
  static char token;
  return reinterpret_cast<CUcontext>(&token);
}

}  // namespace

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  return answer(__func__, [&](sim::Gpu&) {
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult r = check_device(ordinal)) return r;
    *device = ordinal;
    return CUDA_SUCCESS;
  });
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (CUresult r = check_device(device)) return r;
    gpu.locked([](sim::GpuState& s) { ++s.primary_context_refs; });
    *context = primary_context();
    return CUDA_SUCCESS;
  });
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (CUresult r = check_device(device)) return r;
    return gpu.locked([](sim::GpuState& s) {
      if (s.primary_context_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
      --s.primary_context_refs;
      return CUDA_SUCCESS;
    });
  });
}

CUresult cuMemAlloc_v2(CUdeviceptr* device_ptr, std::size_t size) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (device_ptr == nullptr || size == 0) return CUDA_ERROR_INVALID_VALUE;
    const std::uint64_t device = gpu.memory().allocate(size);
    if (device == 0) return CUDA_ERROR_OUT_OF_MEMORY;
    *device_ptr = device;
    return CUDA_SUCCESS;
  });
}

CUresult cuMemFree_v2(CUdeviceptr device_ptr) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    return gpu.memory().release(device_ptr) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (data == nullptr || attribute != CU_POINTER_ATTRIBUTE_P2P_TOKENS ||
        !gpu.memory().in_allocation(ptr))
      return CUDA_ERROR_INVALID_VALUE;
    // Tokens are only handed on to a peer device; any stable values serve.
    const CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{ptr ^ 0x5EED'0000'0000'0000ull, 1};
    std::memcpy(data, &tokens, sizeof tokens);
    return CUDA_SUCCESS;
  });
}

CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (value == nullptr || attribute != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS ||
        !gpu.memory().in_allocation(ptr))
      return CUDA_ERROR_INVALID_VALUE;
    // Copies here are synchronous with respect to the kernels anyway.
    return CUDA_SUCCESS;
  });
}

}  // namespace plat
