// NVML on the simulated GPU: handles by UUID text, compute mode, locked clocks under a thermal
// limit, and driver-model switches that wait for a restart.
#include "platform/nvml.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using namespace plat;

constexpr char kUuid[] = "GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18";

// Gives each test an initialized NVML and a handle. A GPU reset undoes the initialization, so a
// test that resets again must repeat nvmlInit() and the lookup before it uses device_.
class NvmlTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &device_), NVML_SUCCESS);
  }
  unsigned sm_clock() {
    unsigned mhz = 0;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(nvmlDeviceGetClockInfo(device_, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
    return mhz;
  }
  nvmlDevice_t device_ = nullptr;
};

// Built on GpuTest, since NvmlTest would already have called nvmlInit(). It also relies on the
// reset undoing an nvmlInit() made by an earlier test in the same process.
TEST_F(GpuTest, NvmlAnswersOnlyAfterInit) {
  nvmlDevice_t device;
  EXPECT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &device), NVML_ERROR_UNINITIALIZED);
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &device), NVML_SUCCESS);
}

TEST_F(NvmlTest, HandleOnlyForTheExactUuidText) {
  nvmlDevice_t other;
  // The right UUID in upper case, and below it the same text without its prefix: neither is
  // matched.
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-6F1C2A4E-93B5-4D07-8E2A-51C07D9E3B18", &other),
            NVML_ERROR_NOT_FOUND);
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18", &other),
            NVML_ERROR_NOT_FOUND);
  // The address of a local variable is not a handle that a lookup gave out, so it must be refused.
  EXPECT_EQ(nvmlDeviceSetComputeMode(reinterpret_cast<nvmlDevice_t>(&other),
                                     NVML_COMPUTEMODE_EXCLUSIVE_PROCESS),
            NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceSetComputeMode(device_, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS), NVML_SUCCESS);
}

// The clock reported is the lower of the locked clock and the thermal limit. Locked at 1740 with a
// limit of 1720 it reads 1720; locked at 1705 it reads 1705, as the limit no longer matters.
TEST_F(NvmlTest, SmClockFollowsLockedClocksUnderTheThermalLimit) {
  EXPECT_EQ(sm_clock(), 1695u);
  ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(device_, 1740, 1740), NVML_SUCCESS);
  EXPECT_EQ(sm_clock(), 1740u);
  sim::gpu().set_thermal_limit_mhz(1720);
  EXPECT_EQ(sm_clock(), 1720u);
  ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(device_, 1705, 1705), NVML_SUCCESS);
  EXPECT_EQ(sm_clock(), 1705u);
  // Zero means no limit, not a limit of 0 MHz.
  sim::gpu().set_thermal_limit_mhz(0);
  EXPECT_EQ(sm_clock(), 1705u);

  // The minimum is above the maximum here, and the next call asks for a maximum beyond what the
  // GPU accepts. Both leave the earlier lock at 1705 in place.
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(device_, 1800, 1700), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(device_, 1740, 2101), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(sm_clock(), 1705u);
}

// The limit comes from the machine's settings this time and is in force from the reset on, so a
// lock at 1740 gives 1500.
TEST_F(NvmlTest, MachineFileThermalLimitHoldsTheClockDown) {
  YAML::Node section = default_gpu_section();
  section["clocks"]["thermal_limit_mhz"] = 1500;
  ASSERT_EQ(sim::gpu().reset(section), 0);
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &device_), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(device_, 1740, 1740), NVML_SUCCESS);
  EXPECT_EQ(sm_clock(), 1500u);
}

// A machine's driver model, whether its operating system has MCDM, the model asked for, and
// what NVML answers.
struct DriverModelCase {
  const char* machine_model;
  bool os_supports_mcdm;
  nvmlDriverModel_t requested;
  nvmlReturn_t result;
  // What is pending after the request. When the request is refused, this is still the machine's
  // own model.
  nvmlDriverModel_t pending;
};

// The requested model's enum value picks its name, so kModels must keep the order of the NVML
// constants, with WDM shown as TCC. The first case becomes WDDM_to_MCDM_with_mcdm_os. The last
// part is needed for unique names: two cases differ only in operating system support and outcome.
std::string driver_model_case_name(const ::testing::TestParamInfo<DriverModelCase>& info) {
  static constexpr const char* kModels[] = {"WDDM", "TCC", "MCDM"};
  return std::string(info.param.machine_model) + "_to_" + kModels[info.param.requested] +
         (info.param.os_supports_mcdm ? "_with_mcdm_os" : "_without_mcdm_os");
}

class DriverModelSwitch : public NvmlTest, public ::testing::WithParamInterface<DriverModelCase> {};

TEST_P(DriverModelSwitch, TakesEffectOnlyAtTheNextRestart) {
  const DriverModelCase& c = GetParam();
  YAML::Node section = default_gpu_section();
  section["driver_model"] = c.machine_model;
  section["os_supports_mcdm"] = c.os_supports_mcdm;
  // Loads the case's machine, which makes the handle and the initialization from SetUp stale, so
  // both are renewed below.
  ASSERT_EQ(sim::gpu().reset(section), 0);
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &device_), NVML_SUCCESS);

  nvmlDriverModel_t before;
  nvmlDriverModel_t pending;
  ASSERT_EQ(nvmlDeviceGetDriverModel_v2(device_, &before, &pending), NVML_SUCCESS);
  // With no switch requested yet, the pending model equals the current one.
  EXPECT_EQ(pending, before);
  EXPECT_EQ(nvmlDeviceSetDriverModel(device_, c.requested, nvmlFlagForce), c.result);
  nvmlDriverModel_t current;
  ASSERT_EQ(nvmlDeviceGetDriverModel_v2(device_, &current, &pending), NVML_SUCCESS);
  // Holds for accepted and refused requests alike: only the pending model may move before a
  // restart.
  EXPECT_EQ(current, before);
  EXPECT_EQ(pending, c.pending);
}

// Operating system support matters only for a switch to MCDM: the third case goes to WDM without
// it and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Machines, DriverModelSwitch,
    ::testing::Values(
        DriverModelCase{"WDDM", true, NVML_DRIVER_MCDM, NVML_SUCCESS, NVML_DRIVER_MCDM},
        DriverModelCase{"WDDM", false, NVML_DRIVER_MCDM, NVML_ERROR_NOT_SUPPORTED,
                        NVML_DRIVER_WDDM},
        DriverModelCase{"WDDM", false, NVML_DRIVER_WDM, NVML_SUCCESS, NVML_DRIVER_WDM},
        DriverModelCase{"TCC", true, NVML_DRIVER_MCDM, NVML_SUCCESS, NVML_DRIVER_MCDM}),
    driver_model_case_name);

}  // namespace
}  // namespace gpu_test
