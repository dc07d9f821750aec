// A GPU device on the simulated GPU for the host side's tests, with the
// control page as registered host memory and a DMA space without pools (the
// run loop only asks it for BAR1 pools).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/cuda_runtime.h"
#include "platform/nvml.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine_file.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {

inline YAML::Node default_gpu_section() {
  return YAML::Load(std::string(sim::default_machine_text()))["gpu"];
}

// Copies `bytes` of a device global of the module to the host.
template <class T>
void read_symbol_into(const T& symbol, void* out, std::size_t bytes) {
  plat::cudaStream_t stream = nullptr;
  ASSERT_EQ(plat::cudaStreamCreate(&stream), plat::cudaSuccess);
  EXPECT_EQ(
      plat::cudaMemcpyFromSymbolAsync(out, symbol, bytes, 0, plat::cudaMemcpyDeviceToHost, stream),
      plat::cudaSuccess);
  EXPECT_EQ(plat::cudaStreamSynchronize(stream), plat::cudaSuccess);
  plat::cudaStreamDestroy(stream);
}

template <class T>
T read_symbol(const T& symbol) {
  T value{};
  read_symbol_into(symbol, &value, sizeof value);
  return value;
}

// The control page in host memory registered with the GPU, as the DMA space
// would hand it out.
class RegisteredPage {
 public:
  RegisteredPage() : page_(std::make_unique<IPCPage>()) {
    ipc_page_reset(*page_);
    EXPECT_EQ(plat::cudaHostRegister(page_.get(), sizeof(IPCPage),
                                     plat::cudaHostRegisterPortable | plat::cudaHostRegisterMapped),
              plat::cudaSuccess);
    void* device = nullptr;
    EXPECT_EQ(plat::cudaHostGetDevicePointer(&device, page_.get(), 0), plat::cudaSuccess);
    buffer_ = {page_.get(), reinterpret_cast<std::uint64_t>(device), 0x1000};
  }
  ~RegisteredPage() { plat::cudaHostUnregister(page_.get()); }

  IPCPage& page() { return *page_; }
  const DmaBuffer& buffer() const { return buffer_; }

 private:
  std::unique_ptr<IPCPage> page_;
  DmaBuffer buffer_;
};

class GpuHostTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu(default_gpu_section()); }
  void TearDown() override {
    dma_.reset();
    gpu_.reset();
  }
  void reset_gpu(const YAML::Node& section) {
    dma_.reset();
    gpu_.reset();
    ASSERT_EQ(sim::gpu().reset(section), 0);
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    gpu_ = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu_);
    AddrOffsTable offs;
    offs.fill(-1);
    dma_ = std::make_unique<DMASpace>(nullptr, gpu_, nullptr, std::make_unique<HostDmaPools>(gpu_),
                                      DRAVO_DMA_Pool{}, offs);
  }

  LogCapture log_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<DMASpace> dma_;
};

}  // namespace hw_test
