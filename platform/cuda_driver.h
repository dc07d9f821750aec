// The CUDA driver API calls the system makes.
//
// Our own declarations with the driver API's names and numeric values (result codes, pointer
// attributes). The runtime initialises the driver: a driver call before the process's first
// runtime call fails with CUDA_ERROR_NOT_INITIALIZED, as on the platform.
//
//   plat::CUdevice dev;
//   plat::CUcontext ctx;
//   if (plat::cuDeviceGet(&dev, 0) == plat::CUDA_SUCCESS) plat::cuDevicePrimaryCtxRetain(&ctx,
//   dev);
#pragma once

#include <cstddef>

namespace plat {

enum CUresult : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

using CUdevice = int;
using CUdeviceptr = unsigned long long;
struct CUctx_st;
using CUcontext = CUctx_st*;

enum CUpointer_attribute : int {
  CU_POINTER_ATTRIBUTE_P2P_TOKENS = 5,   // read: CUDA_POINTER_ATTRIBUTE_P2P_TOKENS
  CU_POINTER_ATTRIBUTE_SYNC_MEMOPS = 6,  // written: unsigned int, 1 = synchronous memory operations
};

struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS {
  unsigned long long p2pToken;
  unsigned int vaSpaceToken;
};

CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device);
CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device);
CUresult cuMemAlloc_v2(CUdeviceptr* device_ptr, std::size_t size);
CUresult cuMemFree_v2(CUdeviceptr device_ptr);
CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr);
CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr);

}  // namespace plat
