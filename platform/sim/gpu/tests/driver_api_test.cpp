// The driver API on the simulated GPU: initialised by the runtime, primary-context counting, and
// the device-memory calls of the BAR1 probe.
#include <gtest/gtest.h>

#include "platform/cuda_driver.h"
#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/tests/gpu_fixture.h"
#include "platform/sim/gpu/tests/test_module.h"

namespace gpu_test {
namespace {

using namespace plat;

TEST_F(GpuTest, DriverApiNeedsTheRuntimeFirst) {
  CUdevice device;
  // The fixture must hand over a GPU on which no runtime call has been made yet, or this first
  // lookup would succeed.
  EXPECT_EQ(cuDeviceGet(&device, 0), CUDA_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cuDeviceGet(&device, 0), CUDA_SUCCESS);
  EXPECT_EQ(device, 0);
}

TEST_F(GpuTest, PrimaryContextIsCounted) {
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  CUcontext first;
  CUcontext second;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&first, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&second, 0), CUDA_SUCCESS);
  // Both retains give the same context; only the count differs.
  EXPECT_EQ(first, second);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  // Two retains allow two releases; the third finds the count at 0 and is refused.
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(GpuTest, PointerAttributesOfDeviceMemoryOnly) {
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  CUdeviceptr memory = 0;
  ASSERT_EQ(cuMemAlloc_v2(&memory, 1024), CUDA_SUCCESS);
  // Token and sync attributes both work on memory from cuMemAlloc_v2, the positive case for the
  // refusals below.
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, memory), CUDA_SUCCESS);
  const unsigned sync = 1;
  EXPECT_EQ(cuPointerSetAttribute(&sync, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, memory), CUDA_SUCCESS);

  // Registered host memory also has a device address, but it is not device memory, so its tokens
  // are refused.
  Registered<Control> host;
  const auto registered = reinterpret_cast<CUdeviceptr>(host.device());
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, registered),
            CUDA_ERROR_INVALID_VALUE);

  EXPECT_EQ(cuMemFree_v2(memory), CUDA_SUCCESS);
  // Once freed, the address is unknown: neither a second free nor an attribute query accepts it.
  EXPECT_EQ(cuMemFree_v2(memory), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, memory),
            CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
}  // namespace gpu_test
