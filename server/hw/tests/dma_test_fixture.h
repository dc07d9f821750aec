// The default machine with its storage driver (DMA pools on NUMA nodes 0 and 1)
// under a fresh root, a fresh GPU, the driver's interface open and the GPU
// device created on it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/cuda_runtime.h"
#include "platform/nvml.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/physical_memory.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {

class DmaTest : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    ASSERT_EQ(sim::Machine::reset(sim::default_machine_text(), &error), 0) << error;
    ASSERT_EQ(sim::gpu().reset(default_gpu_section()), 0);
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    gpu_ = GPUDevice::create(driver_, 0);
    ASSERT_TRUE(gpu_);
    table_ = std::make_unique<PreallocMemTable>();
    ASSERT_EQ(ioctl_get_prealloc_mem(*driver_, *table_), 0);
  }

  // Whether the host range behind `phys` is registered with the GPU: a new
  // registration of it is refused as a duplicate.
  static bool registered(std::uint64_t phys, std::uint64_t length) {
    void* host = sim::PhysicalMemory::instance().to_host(phys, length);
    EXPECT_NE(host, nullptr);
    const plat::cudaError_t rc = plat::cudaHostRegister(host, length, plat::cudaHostRegisterMapped);
    if (rc == plat::cudaSuccess) plat::cudaHostUnregister(host);
    return rc == plat::cudaErrorHostMemoryAlreadyRegistered;
  }
  // Makes every unmap command fail, so that each one leaves a log line to count.
  static void count_unmaps() {
    sim::storage_driver()->knobs().failures().fail_nth("IOCTL_MEM_UNMAP", 1,
                                                       plat::ERROR_GEN_FAILURE, 1'000'000);
  }
  static int unmaps(const LogCapture& log) {
    return static_cast<int>(log.starting_with("error Failed to unmap address").size());
  }

  LogCapture log_;
  DravoHandlePtr driver_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<PreallocMemTable> table_;
};

}  // namespace hw_test
