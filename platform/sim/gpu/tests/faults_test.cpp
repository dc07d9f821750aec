// Fault knobs: a named GPU call fails on its n-th use with the code given, once.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/cuda_driver.h"
#include "platform/cuda_runtime.h"
#include "platform/nvml.h"
#include "platform/sim/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using namespace plat;

// The lookup compares the whole text, so this must stay equal to the UUID in the default machine's
// gpu: section.
constexpr char kUuid[] = "GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18";

// Needs nvmlInit() first. The lookup's status is dropped, so a failed lookup shows only through
// the call that takes the handle.
nvmlDevice_t nvml_device() {
  nvmlDevice_t device = nullptr;
  nvmlDeviceGetHandleByUUID(kUuid, &device);
  return device;
}

struct FaultCase {
  const char* call;
  // A plain int, because the cases mix runtime, driver and NVML codes; success is 0 in all three.
  int code;
  std::function<int()> use;  // one use of the call, its result as a number
};

class CallFault : public GpuTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    // The reset comes first because it returns NVML to its uninitialized state and drops armed
    // faults.
    GpuTest::SetUp();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    cudaGetLastError();  // the thread's last error outlives a GPU reset: an earlier case's fault
  }
};

// The fault is armed for use 2 of three, so the uses before and after it must succeed. With
// cuMemAlloc_v2 the results read 0, CUDA_ERROR_OUT_OF_MEMORY, 0.
TEST_P(CallFault, FailsOnItsNthUseOnly) {
  const FaultCase& c = GetParam();
  // Armed after SetUp, so the calls made there do not count as uses.
  ASSERT_EQ(sim::gpu().fail_call(c.call, 2, c.code), 0);
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) results.push_back(c.use());
  EXPECT_EQ(results, (std::vector<int>{0, c.code, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallFault,
    ::testing::Values(FaultCase{"cudaDriverGetVersion", cudaErrorInitializationError,
                                [] {
                                  int version;
                                  return static_cast<int>(cudaDriverGetVersion(&version));
                                }},
                      // A launch whose error shows only at the next cudaGetLastError.
                      FaultCase{"cudaGetLastError", cudaErrorLaunchFailure,
                                [] { return static_cast<int>(cudaGetLastError()); }},
                      FaultCase{"cuMemAlloc_v2", CUDA_ERROR_OUT_OF_MEMORY,
                                [] {
                                  CUdeviceptr p;
                                  return static_cast<int>(cuMemAlloc_v2(&p, 1024));
                                }},
                      FaultCase{"nvmlDeviceSetGpuLockedClocks", NVML_ERROR_NO_PERMISSION,
                                [] {
                                  // The fault is armed under the setter's name, so the handle
                                  // lookup made on each use does not advance its count.
                                  return static_cast<int>(
                                      nvmlDeviceSetGpuLockedClocks(nvml_device(), 1740, 1740));
                                }},
                      FaultCase{"nvmlDeviceGetHandleByUUID", NVML_ERROR_GPU_IS_LOST,
                                [] {
                                  nvmlDevice_t d;
                                  return static_cast<int>(nvmlDeviceGetHandleByUUID(kUuid, &d));
                                }}),
    [](const auto& info) { return std::string(info.param.call); });

// Reading the last error also clears it: the first read returns the injected code, the second
// success.
TEST_F(GpuTest, FailedRuntimeCallBecomesTheLastError) {
  ASSERT_EQ(sim::gpu().fail_call("cudaStreamCreate", 1, cudaErrorMemoryAllocation), 0);
  cudaStream_t stream;
  EXPECT_EQ(cudaStreamCreate(&stream), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(GpuTest, KnobRefusesUnknownCallsAndIsClearedByReset) {
  EXPECT_EQ(sim::gpu().fail_call("cudaMallocHost", 1, 2), -22);
  // Uses count from one, so a zeroth use is refused.
  EXPECT_EQ(sim::gpu().fail_call("cudaMalloc", 0, 2), -22);
  // This fault is still waiting for its first use when the reset comes; had it survived, the
  // cudaSetDevice below would return cudaErrorUnknown.
  ASSERT_EQ(sim::gpu().fail_call("cudaSetDevice", 1, cudaErrorUnknown), 0);
  ASSERT_EQ(sim::gpu().reset(default_gpu_section()), 0);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
}  // namespace gpu_test
