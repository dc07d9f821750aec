/*
 * Resets the simulated machine with a chosen processor brand and checks what the CPUID helpers
 * read back from it.
 */
#include "server/hw/sys/system_utils.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"

namespace {

class CpuBrandTest : public sim_test::FreshRoot {
 protected:
  void use_brand(const std::string& brand) {
    std::string error;
    ASSERT_EQ(sim::Machine::reset("system:\n  cpu_brand: \"" + brand + "\"\n", &error), 0) << error;
  }
};

TEST_F(CpuBrandTest, XeonIsRecognisedByItsRegisteredName) {
  // The second brand has 57 characters, more than the 48 CPUID can hold, but "Xeon(R)" starts at
  // offset 9 and survives the cut. "Xeon Gold" lacks the "(R)" and does not count.
  const struct {
    const char* brand;
    bool xeon;
  } cases[] = {
      {"Intel(R) Xeon(R) Gold 6348 CPU @ 2.60GHz", true},
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz and a long tail", true},
      {"Intel(R) Core(TM) i9-12900K", false},
      {"AMD EPYC 7763 64-Core Processor", false},
      {"Xeon Gold", false},
  };
  for (const auto& c : cases) {
    use_brand(c.brand);
    EXPECT_EQ(is_intel_xeon(), c.xeon) << c.brand;
  }
  use_brand("Intel(R) Xeon(R) Gold 6348 CPU @ 2.60GHz");
  EXPECT_EQ(get_cpu_brand_string(), "Intel(R) Xeon(R) Gold 6348 CPU @ 2.60GHz");
}

}  // namespace
