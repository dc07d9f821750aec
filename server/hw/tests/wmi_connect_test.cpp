#include "server/hw/sys/wmi_connect.h"

#include <gtest/gtest.h>

#include "platform/sim/services/wmi_machine.h"
#include "platform/win32_com.h"

namespace {

class WmiConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::SUCCEEDED(plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED)));
  }
  void TearDown() override { sim::Wmi::instance().reset(); }
};

TEST_F(WmiConnect, ConnectsToTheNamespace) {
  plat::IWbemLocator* locator = nullptr;
  plat::IWbemServices* services = nullptr;
  ASSERT_EQ(wmi_connect(locator, services, u"ROOT\\CIMV2"), 0);
  ASSERT_NE(locator, nullptr);
  ASSERT_NE(services, nullptr);
  services->Release();
  locator->Release();
  plat::CoUninitialize();
}

// Each failing step releases what it obtained and uninitialises COM: a second
// CoUninitialize by the caller would then be one too many, so COM must be
// initialisable again as if for the first time.
TEST_F(WmiConnect, FailingStepsReleaseAndUninitialise) {
  for (sim::WmiStep step : {sim::WmiStep::CreateLocator, sim::WmiStep::Connect,
                            sim::WmiStep::ProxyBlanket}) {
    sim::Wmi::instance().fail(step, plat::E_FAIL);
    plat::IWbemLocator* locator = nullptr;
    plat::IWbemServices* services = nullptr;
    EXPECT_EQ(wmi_connect(locator, services, u"ROOT\\CIMV2"), -1);
    EXPECT_EQ(locator, nullptr);
    EXPECT_EQ(services, nullptr);
    sim::Wmi::instance().fail(step, plat::S_OK);
    EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED), plat::S_OK);
  }
  plat::CoUninitialize();
}

TEST_F(WmiConnect, UnknownNamespaceFails) {
  plat::IWbemLocator* locator = nullptr;
  plat::IWbemServices* services = nullptr;
  EXPECT_EQ(wmi_connect(locator, services, u"ROOT\\NOWHERE"), -1);
}

}  // namespace
