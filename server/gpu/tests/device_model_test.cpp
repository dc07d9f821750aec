// The device model on the emulated GPU: indices and loops, atomics, fences, address translation,
// dynamic shared memory, doorbell writes, volatile polling with back-off, and the injected
// fault, all through the probe module that nvcc also compiles.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine_file.h"
#include "server/gpu/tests/device_model_probe.h"

namespace {

using namespace plat;

// The record and the doorbell page share one allocation, so a single registration gives the
// kernels both, and one device pointer reaches either by member offset.
struct Shared {
  ProbeRecord record;
  std::uint32_t doorbell_page[1024];  // stands for a controller's doorbell registers
};

// Each test starts with a reset GPU and a zeroed Shared. The host reads results through shared_;
// device_ is the same memory as kernels address it and serves here only to build launch arguments.
class DeviceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim::gpu().reset(YAML::Load(std::string(sim::default_machine_text()))["gpu"]), 0);
    // Zero would be a valid block number, so all ones has to mean that no block has swapped itself
    // in yet.
    shared_->record.first_block = ~std::uint64_t{0};
    ASSERT_EQ(cudaHostRegister(
                  shared_.get(), sizeof(Shared),
                  cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory),
              cudaSuccess);
    void* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&device, shared_.get(), 0), cudaSuccess);
    device_ = static_cast<Shared*>(device);
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave probe_poll running, and it returns only once
    // stop is nonzero. Setting stop first keeps the synchronize from hanging, and the memory is
    // unregistered only after no kernel can still write to it.
    std::atomic_ref(shared_->record.stop).store(1);
    cudaDeviceSynchronize();
    cudaHostUnregister(shared_.get());
  }

  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  Shared* device_ = nullptr;
};

TEST_F(DeviceModel, ProbeKernelStepsEveryThreadWarpAndLane) {
  ProbeRecord* record = &device_->record;
  std::uint64_t doorbell = reinterpret_cast<std::uintptr_t>(&device_->doorbell_page[6]);
  void* args[] = {&record, &doorbell};
  // Two blocks of 64 threads give global indices 0 to 127; the dynamic shared memory holds one
  // 32-bit word for each thread of a block.
  ASSERT_EQ(cudaLaunchKernel(probe_indices, dim3(2), dim3(64), args, 64 * sizeof(std::uint32_t)),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const ProbeRecord& r = shared_->record;
  EXPECT_EQ(r.thread_sum, 127u * 128u / 2u);
  EXPECT_EQ(r.warp_sum, 2u * (1u + 2u));  // two blocks of warps 0 and 1
  EXPECT_EQ(r.lanes, 0xFFFFFFFFu);
  EXPECT_EQ(r.grid, 2u);
  // Either block may win the swap, so only the range is fixed; an untouched all-ones value fails
  // here.
  EXPECT_LT(r.first_block, 2u);
  EXPECT_EQ(shared_->doorbell_page[6], kProbeDoorbellValue);

  std::array<std::uint32_t, kProbeTableWords> table{};
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(table.data(), probe_table, sizeof table), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  // Words i and i + 64 belong to the same place in the two blocks, so the remainder is i whichever
  // block wrote last.
  for (unsigned i = 0; i < kProbeTableWords; ++i) EXPECT_EQ(table[i] % kProbeTableWords, i);
}

TEST_F(DeviceModel, PollingKernelSeesTheHostWordAndTheInjectedFault) {
  ProbeRecord* record = &device_->record;
  void* args[] = {&record};
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(probe_poll, dim3(1), dim3(32), args, 0, stream), cudaSuccess);
  // A counted poll proves that the kernel ran and found stop still zero; the deadline turns a
  // kernel that never starts into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::atomic_ref(shared_->record.polls).load() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);

  // The fault goes in before stop, because the kernel records the fault it sees as it stops; the
  // other order could let it leave with 0.
  sim::gpu().inject_kernel_fault(7);
  std::atomic_ref(shared_->record.stop).store(1);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_GT(shared_->record.polls, 0u);
  EXPECT_EQ(shared_->record.fault, 7);
  sim::gpu().inject_kernel_fault(0);  // later tests of this process run fault-free
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

#if DRAVO_HAVE_PROBE_FATBIN
extern "C" const unsigned char dravo_device_model_probe_fatbin[];
extern "C" const std::uint64_t dravo_device_model_probe_fatbin_size;

TEST(DeviceModelOnGpu, NvccCompiledTheProbe) {
  ASSERT_GE(dravo_device_model_probe_fatbin_size, 16u);
  std::uint32_t magic = 0;
  std::memcpy(&magic, dravo_device_model_probe_fatbin, sizeof magic);
  EXPECT_EQ(magic, 0xBA55ED50u);  // fat binary container header
}
#endif

}  // namespace
