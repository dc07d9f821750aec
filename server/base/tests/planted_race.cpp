// Run by the race stage alone, never by the suite: a test whose own thread
// races a TaskGroup task on one counter. The stage fails unless
// ThreadSanitizer, under the suppressions the suite runs with, reports it: a
// suppression that matched a test's own stack would hide every race a test
// body takes part in.
#include <gtest/gtest.h>

#include "server/base/task_group.h"

namespace {

TEST(PlantedRace, ATestThreadAndATaskWriteOneCounterUnordered) {
  int counter = 0;
  TaskGroup group;
  group.Add([&counter] { return ++counter; });
  ++counter;
  EXPECT_GT(group.WaitAll(), 0);
}

}  // namespace
