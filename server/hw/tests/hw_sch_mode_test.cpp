/*
 * Checks that set_hw_sch_mode leaves the HwSchMode registry value at 2 and asks for a reboot only
 * when it changed that value. A test seeds the value in the simulated registry, presets the reboot
 * flag to the opposite of what it expects, and reads the value back afterwards.
 */
#include "server/hw/gpu/hw_sch_mode.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/sim/services/registry.h"
#include "platform/sim/testing/fresh_root.h"

namespace {

constexpr const char* kKey = R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";

class HwSchMode : public sim_test::FreshRoot {
 protected:
  void set_mode(std::uint32_t mode) {
    sim::RegistryValue value{plat::REG_DWORD, std::vector<std::uint8_t>(4)};
    std::memcpy(value.data.data(), &mode, 4);
    ASSERT_EQ(sim::Registry::instance().set_value(kKey, "HwSchMode", value), 0);
  }
  // A missing value, or one that is not four bytes long, reads as 0, which matches neither the 1
  // nor the 2 the tests expect.
  std::uint32_t mode() const {
    const auto value = sim::Registry::instance().value(kKey, "HwSchMode");
    std::uint32_t mode = 0;
    if (value && value->data.size() == 4) std::memcpy(&mode, value->data.data(), 4);
    return mode;
  }
  // The registry is one shared instance, so a refusal set by a test is reset here before the next
  // one runs.
  void TearDown() override {
    sim::Registry::instance().fail_call(sim::RegistryCall::CreateKey, 0);
    sim::Registry::instance().fail_call(sim::RegistryCall::SetValue, 0);
  }
};

TEST_F(HwSchMode, AlreadyOnNeedsNoReboot) {
  set_mode(2);
  bool reboot = true;
  set_hw_sch_mode(reboot);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(mode(), 2u);
}

TEST_F(HwSchMode, OffIsSwitchedOnAndAsksForReboot) {
  set_mode(1);
  bool reboot = false;
  set_hw_sch_mode(reboot);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(mode(), 2u);
}

TEST_F(HwSchMode, RefusedWriteAsksForNoReboot) {
  set_mode(1);
  sim::Registry::instance().fail_call(sim::RegistryCall::SetValue, plat::ERROR_ACCESS_DENIED);
  bool reboot = true;
  set_hw_sch_mode(reboot);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(mode(), 1u);
}

}  // namespace
