// The port a test's server listens on: the base of its executable's block
// plus the test's index among all the executable's tests.
//
// CMake gives each executable that runs servers a block below the ephemeral
// range (32768-60999), where no connection's source port and no bind to port
// 0 can land: DRAVO_TEST_PORT_BASE and DRAVO_TEST_PORT_COUNT. The index is
// the test's place in the order the executable registers its tests, the same
// in every process of one build, with or without a filter; so each ctest
// entry gets a port of its own. PortLock (port_lock.h) covers the rest: two
// builds may give one port to two different tests.
#pragma once

#include <gtest/gtest.h>

namespace host_test {

inline int test_port() {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const testing::TestInfo* current = unit.current_test_info();
  int index = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t, ++index) {
      if (suite.GetTestInfo(t) != current) continue;
      if (index < DRAVO_TEST_PORT_COUNT) return DRAVO_TEST_PORT_BASE + index;
      ADD_FAILURE() << "test " << index << " is past the " << DRAVO_TEST_PORT_COUNT
                    << " ports of its executable's block";
      return -1;
    }
  }
  ADD_FAILURE() << "test_port() outside a test";
  return -1;
}

}  // namespace host_test
