// The CUDA runtime calls the system makes.
//
// Our own declarations with the runtime's names and numeric values, so that the result codes the
// system logs and compares, the attribute numbers and the flags match the real platform. Here the
// simulated machine's GPU answers them (platform/sim/gpu). As on the platform, a failing call also
// becomes the calling thread's last error, which cudaGetLastError returns and clears.
//
//   plat::cudaStream_t stream;
//   if (plat::cudaStreamCreate(&stream) != plat::cudaSuccess) ...
//   plat::cudaMemcpyToSymbol(dma_pool, &pool, sizeof pool);   // the device global itself
#pragma once

#include <cstddef>

namespace plat {

enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorMissingConfiguration = 52,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorUnsupportedLimit = 215,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,  // cudaStreamQuery: work is still running; never a last error
  cudaErrorIllegalAddress = 700,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};

// cudaSetDeviceFlags
inline constexpr unsigned cudaDeviceMapHost = 0x08;

// cudaHostRegister
inline constexpr unsigned cudaHostRegisterDefault = 0x00;
inline constexpr unsigned cudaHostRegisterPortable = 0x01;
inline constexpr unsigned cudaHostRegisterMapped = 0x02;
inline constexpr unsigned cudaHostRegisterIoMemory = 0x04;

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,  // direction taken from the addresses
};

enum cudaDeviceAttr : int {
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaLimit : int {
  cudaLimitStackSize = 0x00,
};

enum cudaFuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,  // percent, -1 for no preference
};

struct dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

// A stream handle; 0 is the default stream, which waits for the earlier work of every other
// stream and makes their later work wait for its own.
struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct cudaUUID_t {
  char bytes[16];
};

// The device properties the system reads.
struct cudaDeviceProp {
  cudaUUID_t uuid;
  int multiProcessorCount;
  int major;  // compute capability
  int minor;
  int pciDomainID;
  int pciBusID;
  int pciDeviceID;
};

// The kernel attributes the system reads.
struct cudaFuncAttributes {
  std::size_t sharedSizeBytes;  // static shared memory
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

// Device selection, flags, properties and limits. The machine has one GPU, device 0.
cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceProperties_v2(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceGetLimit(std::size_t* value, cudaLimit limit);
cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value);
cudaError_t cudaDriverGetVersion(int* version);  // 1000 * major + 10 * minor

// Host memory made visible to the GPU. The device address of a registered range differs from its
// host address.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags);

// Device memory and copies. The synchronous forms run on the default stream and return when done.
cudaError_t cudaMalloc(void** device_ptr, std::size_t size);
cudaError_t cudaFree(void* device_ptr);
cudaError_t cudaMemset(void* device_ptr, int value, std::size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);

// Device globals, named by the address of the module's global (its host symbol).
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, std::size_t count,
                               std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice);
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, std::size_t count,
                                      std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                      cudaStream_t stream = nullptr);
cudaError_t cudaGetSymbolAddress(void** device_ptr, const void* symbol);

// Streams and synchronisation.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);  // returns at once; queued work still runs
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);  // cudaSuccess when idle, else cudaErrorNotReady
cudaError_t cudaDeviceSynchronize();

// Kernels, named by their host entry point. args holds one pointer to each argument's value.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                             std::size_t shared_mem, cudaStream_t stream);

cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

// The C++ forms that take the device global or the kernel itself. As on the platform, passing the
// address of a global here names a different symbol and fails with cudaErrorInvalidSymbol.
template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                               std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cudaMemcpyToSymbol(static_cast<const void*>(&symbol), src, count, offset, kind);
}
template <class T>
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, std::size_t count,
                                      std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                      cudaStream_t stream = nullptr) {
  return cudaMemcpyFromSymbolAsync(dst, static_cast<const void*>(&symbol), count, offset, kind,
                                   stream);
}
template <class T>
cudaError_t cudaGetSymbolAddress(void** device_ptr, const T& symbol) {
  return cudaGetSymbolAddress(device_ptr, static_cast<const void*>(&symbol));
}
template <class... A>
cudaError_t cudaFuncSetAttribute(void (*func)(A...), cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}
template <class... A>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, void (*func)(A...)) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(func));
}
template <class... A>
cudaError_t cudaLaunchKernel(void (*func)(A...), dim3 grid, dim3 block, void** args,
                             std::size_t shared_mem = 0, cudaStream_t stream = nullptr) {
  return cudaLaunchKernel(reinterpret_cast<const void*>(func), grid, block, args, shared_mem,
                          stream);
}

}  // namespace plat
