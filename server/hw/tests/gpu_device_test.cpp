/*
 * Checks how GPUDevice::create prepares a GPU, which devices it refuses, and how clocks and the
 * driver model are set, all on the simulated GPU. Each test loads a machine description into the
 * simulator, initialises NVML and then creates the device. Results are read from three places: the
 * returned pointer, the captured log and the simulator's own state. The primary context count ties
 * the tests together, since it must be back at 0 after a refusal or once the device is released.
 */
#include "server/hw/gpu/gpu_device.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include "platform/cuda_runtime.h"
#include "platform/nvml.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine_file.h"
#include "server/hw/tests/log_capture.h"

namespace {

YAML::Node default_gpu_section() {
  // The text is parsed anew on each call. YAML nodes share their data when copied, so a shared
  // tree would carry one test's changed key into the next.
  return YAML::Load(std::string(sim::default_machine_text()))["gpu"];
}

int primary_context_refs() {
  // The count is read under the simulator's lock. A value above 0 after a failed create means that
  // an error path kept the context.
  return sim::gpu().locked([](sim::GpuState& s) { return s.primary_context_refs; });
}

class GpuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_gpu(default_gpu_section()); }
  // The simulator is reset before NVML is initialised, because the device code under test calls
  // NVML. A failed ASSERT leaves only this helper, and the calling test goes on.
  void reset_gpu(const YAML::Node& section) {
    ASSERT_EQ(sim::gpu().reset(section), 0);
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
  }
  // Changes one key of the default section, so a refusal can be put down to that key. The result
  // is null when create refuses the device.
  std::shared_ptr<GPUDevice> create_with(const char* key, const YAML::Node& value) {
    YAML::Node section = default_gpu_section();
    section[key] = value;
    reset_gpu(section);
    return GPUDevice::create(nullptr, 0);
  }
  // As a member it exists before SetUp runs, so it is in place for every create in the test body.
  hw_test::LogCapture log_;
};

TEST_F(GpuDeviceTest, UuidTextIsTheNvmlForm) {
  plat::cudaUUID_t uuid{};
  // The bytes are printed in array order without swapping, in groups of 4, 2, 2, 2 and 6: 6f 1c 2a
  // 4e becomes 6f1c2a4e.
  const unsigned char bytes[16] = {0x6f, 0x1c, 0x2a, 0x4e, 0x93, 0xb5, 0x4d, 0x07,
                                   0x8e, 0x2a, 0x51, 0xc0, 0x7d, 0x9e, 0x3b, 0x18};
  std::memcpy(uuid.bytes, bytes, 16);
  EXPECT_EQ(gpu_uuid_text(uuid), "GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18");
}

TEST_F(GpuDeviceTest, CreateConfiguresTheGpuForTheKernels) {
  auto gpu = GPUDevice::create(nullptr, 0);
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->uuid_text(), "GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18");
  EXPECT_TRUE(log_.has("info GPU PCI Device: 0000:65:00.0"));
  EXPECT_EQ(gpu->sm_count(), 8);
  EXPECT_EQ(gpu->cc_major(), 8);
  // All four values are copied out under one lock, so they belong to the same moment.
  const auto [flags, stack, locked, mode] = sim::gpu().locked([](sim::GpuState& s) {
    return std::tuple(s.device_flags, s.stack_size, s.locked_max_mhz, s.compute_mode);
  });
  // Only this bit is compared, as create may set other flags too.
  EXPECT_EQ(flags & plat::cudaDeviceMapHost, plat::cudaDeviceMapHost);
  EXPECT_EQ(stack, 4096u);  // the machine starts at 1024
  EXPECT_EQ(locked, 1740u);
  EXPECT_EQ(mode, plat::NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
  EXPECT_EQ(gpu_get_sm_clock(*gpu), 1740u);
  EXPECT_EQ(primary_context_refs(), 1);
  // This is the only owner, so the reset destroys the device and must give the context back.
  gpu.reset();
  EXPECT_EQ(primary_context_refs(), 0);
}

TEST_F(GpuDeviceTest, CreateRefusesUnfitDeviceFacts) {
  struct Case {
    const char* key;
    YAML::Node value;
    const char* refusal;  // null: accepted
  };
  // The cases sit on both sides of each limit. Shared memory has to reach 48 * 1024 = 49152 bytes
  // in both attributes. Compute capability is not a plain minimum: 6.1 and 12.0 pass, while 5.2
  // and 9.0 are refused.
  const Case cases[] = {
      {"compute_capability", YAML::Node("9.0"), "Unsupported compute capability: 9.0"},
      {"compute_capability", YAML::Node("5.2"), "Unsupported compute capability: 5.2"},
      {"compute_capability", YAML::Node("12.0"), nullptr},
      {"compute_capability", YAML::Node("6.1"), nullptr},
      {"shared_memory_per_block", YAML::Node(49151), "Not enough shared memory"},
      {"shared_memory_per_block", YAML::Node(49152), nullptr},
      {"shared_memory_per_block_optin", YAML::Node(49151), "Not enough shared memory"},
      // The persistent grid leaves 3 multiprocessors free and needs one more.
      {"sm_count", YAML::Node(1), "Too few streaming multiprocessors: 1, the kernels need 4"},
      {"sm_count", YAML::Node(3), "Too few streaming multiprocessors: 3, the kernels need 4"},
      {"sm_count", YAML::Node(4), nullptr},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps an earlier refusal from satisfying this one.
    hw_test::LogCapture log;
    auto gpu = create_with(c.key, c.value);
    const std::string what = std::string(c.key) + " " + c.value.as<std::string>();
    EXPECT_EQ(static_cast<bool>(gpu), c.refusal == nullptr) << what;
    if (c.refusal) {
      EXPECT_TRUE(log.has(std::string("error ") + c.refusal)) << what;
    }
    // An accepted device still holds the context, so it is released before the count is checked;
    // for a refused one the reset does nothing.
    gpu.reset();
    EXPECT_EQ(primary_context_refs(), 0) << what;
  }
}

TEST_F(GpuDeviceTest, CreateWithoutAGpuFails) {
  reset_gpu(YAML::Node());
  EXPECT_FALSE(GPUDevice::create(nullptr, 0));
  EXPECT_TRUE(log_.has("error Failed to set current CUDA device"));
}

TEST_F(GpuDeviceTest, Bar1StaysOffWithoutThePlatformHooks) {
  {
    // The inner scope ends this device before the simulated GPU is reset for the second driver
    // version. Version 11039 is still treated as having the page release bug, so BAR1 support is
    // not even reported.
    hw_test::LogCapture log;
    auto gpu = create_with("driver_version", YAML::Node(11039));
    ASSERT_TRUE(gpu);
    EXPECT_TRUE(log.has("info Driver have page release bug: 11039"));
    EXPECT_TRUE(log.starting_with("info GPU BAR1 support").empty());
    EXPECT_FALSE(gpu->bar1_supported());
  }
  hw_test::LogCapture log;
  auto gpu = create_with("driver_version", YAML::Node(11040));
  ASSERT_TRUE(gpu);
  // From 11040 on the driver qualifies, but the setup then fails. Creation still succeeds, with
  // BAR1 off and its base and size at 0.
  EXPECT_TRUE(log.has("info GPU BAR1 support: true"));
  EXPECT_TRUE(log.has("warning Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(gpu->bar1_supported());
  EXPECT_EQ(gpu->bar1_base(), 0u);
  EXPECT_EQ(gpu->bar1_size(), 0u);
}

TEST_F(GpuDeviceTest, CreateNamesTheFailingStepAndReleasesTheContext) {
  struct Case {
    const char* call;
    // Counts the calls of that name: the second cudaSetDevice fails after the first has passed,
    // and the two cudaDeviceGetAttribute cases hit different attributes. Reordering the calls in
    // create means changing these numbers.
    unsigned nth;
    const char* text;
  };
  const Case cases[] = {
      {"cudaSetDeviceFlags", 1, "Failed to set device flag: 999"},
      {"cudaSetDevice", 2, "Failed to set current CUDA device"},
      {"cuDeviceGet", 1, "Failed to get CUdevice"},
      {"cuDevicePrimaryCtxRetain", 1, "Failed to retain primary context"},
      {"cudaGetDeviceProperties_v2", 1, "Failed to get CUDA device properties"},
      {"nvmlDeviceGetHandleByUUID", 1, "Failed to get NVML Device"},
      {"nvmlDeviceSetGpuLockedClocks", 1, "Failed to set GPU Clock"},
      {"cudaDeviceGetLimit", 1, "Unable to get Stack Size"},
      {"cudaDeviceSetLimit", 1, "Unable to set Stack Size"},
      {"cudaDeviceGetAttribute", 1, "Failed to get MaxSharedMemoryPerBlock attribute"},
      {"cudaDeviceGetAttribute", 2, "Failed to get MaxSharedMemoryPerBlockOptin attribute"},
      {"cudaGetSymbolAddress", 1, "Unable to get symbol address of cc_event_nr, "},
      {"cudaGetSymbolAddress", 2, "Unable to get symbol address of cc_event_list, "},
  };
  for (const Case& c : cases) {
    reset_gpu(default_gpu_section());
    hw_test::LogCapture log;
    ASSERT_EQ(sim::gpu().fail_call(c.call, c.nth, 999), 0) << c.call;
    EXPECT_FALSE(GPUDevice::create(nullptr, 0)) << c.call;
    // Only the start of the line is compared, and exactly one line may match, so a failure is
    // reported once.
    EXPECT_EQ(log.starting_with(std::string("error ") + c.text).size(), 1u) << c.call;
    // Holds both for steps before the context is retained and for those after it.
    EXPECT_EQ(primary_context_refs(), 0) << c.call;
  }
}

TEST_F(GpuDeviceTest, ComputeModeRefusalIsNotFatal) {
  ASSERT_EQ(sim::gpu().fail_call("nvmlDeviceSetComputeMode", 1, plat::NVML_ERROR_NO_PERMISSION), 0);
  EXPECT_TRUE(GPUDevice::create(nullptr, 0));
  // NVML_ERROR_NO_PERMISSION has the value 4, which is the rc in the log line.
  EXPECT_TRUE(log_.has("info Failed to set Exclusive Process Compute Mode, rc= 4"));
}

TEST_F(GpuDeviceTest, LockedClockAndSmClock) {
  auto gpu = GPUDevice::create(nullptr, 0);
  ASSERT_TRUE(gpu);
  gpu_set_locked_clock(*gpu, 1705);
  EXPECT_EQ(gpu_get_sm_clock(*gpu), 1705u);
  // The limit lies below the locked 1705 MHz, so the clock read back is the lower 1600.
  sim::gpu().set_thermal_limit_mhz(1600);
  EXPECT_EQ(gpu_get_sm_clock(*gpu), 1600u);
  ASSERT_EQ(sim::gpu().fail_call("nvmlDeviceGetClockInfo", 1, plat::NVML_ERROR_GPU_IS_LOST), 0);
  // A failed read gives 0, which callers must not take for a real clock.
  EXPECT_EQ(gpu_get_sm_clock(*gpu), 0u);
  EXPECT_EQ(log_.starting_with("error Failed to get GPU clock ").size(), 1u);
  gpu_set_locked_clock(*gpu, 5000);  // outside the GPU's range
  EXPECT_EQ(log_.starting_with("error Failed to set GPU clock ").size(), 1u);
}

TEST_F(GpuDeviceTest, DriverModelSwitchLeavesWddmOnly) {
  struct Case {
    const char* model;
    bool reboot;
    plat::nvmlDriverModel_t pending;
  };
  // The machine's operating system has no MCDM, so WDDM goes to TCC.
  const Case cases[] = {
      {"WDDM", true, plat::NVML_DRIVER_WDM},
      {"TCC", false, plat::NVML_DRIVER_WDM},
      {"MCDM", false, plat::NVML_DRIVER_MCDM},
  };
  for (const Case& c : cases) {
    YAML::Node section = default_gpu_section();
    section["driver_model"] = c.model;
    reset_gpu(section);
    // Starts as the opposite of the expected value, so the call has to write it in each case.
    bool reboot = !c.reboot;
    EXPECT_TRUE(set_mcdm_driver_model(0, reboot)) << c.model;
    EXPECT_EQ(reboot, c.reboot) << c.model;
    plat::nvmlDevice_t handle = nullptr;
    ASSERT_EQ(plat::nvmlDeviceGetHandleByUUID("GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18", &handle),
              plat::NVML_SUCCESS);
    plat::nvmlDriverModel_t current{}, pending{};
    ASSERT_EQ(plat::nvmlDeviceGetDriverModel_v2(handle, &current, &pending), plat::NVML_SUCCESS);
    // The pending model is compared because a switch takes effect only after a reboot.
    // NVML_DRIVER_WDM is NVML's name for the TCC model.
    EXPECT_EQ(pending, c.pending) << c.model;
  }
  EXPECT_TRUE(log_.has("info Set MCDM mode success, Need reboot"));

  YAML::Node wddm = default_gpu_section();
  wddm["driver_model"] = "WDDM";
  reset_gpu(wddm);
  ASSERT_EQ(sim::gpu().fail_call("nvmlDeviceSetDriverModel", 1, plat::NVML_ERROR_NO_PERMISSION), 0);
  // Starts true to show that a failed switch clears it, so no reboot is asked for in vain.
  bool reboot = true;
  EXPECT_FALSE(set_mcdm_driver_model(0, reboot));
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(log_.has("error Failed to set MCDM Mode"));
}

}  // namespace
