/*
 * Runs commands through os_exec and checks its return code and the text it collects in the output
 * string.
 */
#include "server/hw/sys/os_exec.h"

#include <gtest/gtest.h>

namespace {

TEST(OsExec, CollectsStandardOutput) {
  std::string output = "stale";
  EXPECT_EQ(os_exec("true", output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(os_exec("echo \"two words\"", output), 0);
  EXPECT_EQ(output, "two words\n");
  EXPECT_EQ(os_exec("false", output), 0);  // the exit status is not ours to judge
}

TEST(OsExec, DrainsMoreThanThePipeHolds) {
  std::string output;
  // The 168894 bytes exceed 65536, so the output must be read while the command is still writing.
  ASSERT_EQ(os_exec("seq 1 30000", output), 0);
  EXPECT_GT(output.size(), 65536u);
  EXPECT_EQ(output.substr(output.size() - 6), "30000\n");
}

TEST(OsExec, MissingProgramIsAStartFailure) {
  std::string output;
  EXPECT_EQ(os_exec("no-such-program-dravo", output), -40);
}

}  // namespace
