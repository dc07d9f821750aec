/*
 * Checks that the built-in default machine text is a YAML map whose system section names a
 * manufacturer.
 */
#include "platform/sim/machine_file.h"

#include <gtest/gtest.h>

namespace {

TEST(MachineFile, DefaultMachineParses) {
  const YAML::Node machine = YAML::Load(std::string(sim::default_machine_text()));
  ASSERT_TRUE(machine.IsMap());
  EXPECT_FALSE(machine["system"]["manufacturer"].as<std::string>().empty());
}

}  // namespace
