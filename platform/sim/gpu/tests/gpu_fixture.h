// A fresh GPU for every test, with the default machine's facts unless the test changes them.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine_file.h"

namespace gpu_test {

// The default machine's gpu: section, for a test to change before it resets the GPU with it.
inline YAML::Node default_gpu_section() {
  return YAML::Load(std::string(sim::default_machine_text()))["gpu"];
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim::gpu().reset(default_gpu_section()), 0); }
};

// A host object registered with the GPU as mapped memory for the length of a test.
template <class T>
class Registered {
 public:
  Registered() : host_(std::make_unique<T>()) {
    EXPECT_EQ(plat::cudaHostRegister(host_.get(), sizeof(T),
                                     plat::cudaHostRegisterPortable | plat::cudaHostRegisterMapped),
              plat::cudaSuccess);
    void* device = nullptr;
    EXPECT_EQ(plat::cudaHostGetDevicePointer(&device, host_.get(), 0), plat::cudaSuccess);
    device_ = static_cast<T*>(device);
  }
  ~Registered() { plat::cudaHostUnregister(host_.get()); }

  T* host() const { return host_.get(); }
  T* device() const { return device_; }

 private:
  std::unique_ptr<T> host_;
  T* device_ = nullptr;
};

}  // namespace gpu_test
