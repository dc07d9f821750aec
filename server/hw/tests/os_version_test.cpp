/*
 * Checks os_supports_mcdm against simulated systems, each described by a small machine text with a
 * build and a revision.
 */
#include "server/hw/sys/os_version.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"

namespace {

class OsVersion : public sim_test::FreshRoot {};

TEST_F(OsVersion, McdmFromBuild26100) {
  struct Case { int build, revision; bool mcdm; };
  // Only the build counts: 26099 stays false even with revision 9999, while 26100 is enough with
  // revision 0.
  const Case cases[] = {{26099, 9999, false}, {26100, 0, true}, {26100, 4061, true}, {20348, 2227, false}};
  for (const Case& c : cases) {
    const std::string machine = "system:\n  windows_build: " + std::to_string(c.build) +
                                "\n  windows_revision: " + std::to_string(c.revision) + "\n";
    std::string error;
    ASSERT_EQ(sim::Machine::reset(machine, &error), 0) << error;
    EXPECT_EQ(os_supports_mcdm(), c.mcdm) << c.build << "." << c.revision;
  }
}

}  // namespace
