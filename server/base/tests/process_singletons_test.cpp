/*
 * Checks the life cycle of the process-wide lock and shutdown cleaner: creation, release callbacks
 * run in reverse order, and creation again after a release. Each ordinary test pairs
 * create_process_singletons with release_process_singletons, so the death tests start with neither
 * published. Those run their statement in a child process and match its exit status and its
 * standard error.
 */
#include "server/base/process_singletons.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "server/base/bugcheck.h"

namespace {

TEST(ProcessSingletons, CleanerRunsReleasesNewestFirstWhileTheLockStillExists) {
  ASSERT_EQ(create_process_singletons(), 0);
  std::vector<std::string> released;
  auto release = [&](const char* name) {
    return [&released, name] {
      std::lock_guard lock(singleton_lock());  // a release may still take the lock
      released.push_back(name);
    };
  };
  {
    std::lock_guard outer(singleton_lock());
    std::lock_guard inner(singleton_lock());  // recursive
    shutdown_cleaner().Push(release("config"));
    shutdown_cleaner().Push(release("event log"));
  }
  release_process_singletons();
  EXPECT_EQ(released, (std::vector<std::string>{"event log", "config"}));
}

TEST(ProcessSingletons, CanBeCreatedAgainAfterRelease) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(create_process_singletons(), 0);
    int calls = 0;
    shutdown_cleaner().Push([&] { ++calls; });
    release_process_singletons();
    EXPECT_EQ(calls, 1);
  }
}

// The death tests log to standard error so that the bugcheck line can be matched.
void log_to_stderr() {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("bugcheck_test"));
}

TEST(ProcessSingletonsDeathTest, ReachingForThemUnpublishedIsABugcheck) {
  // An exit status keeps eight bits, so 999 arrives as 999 - 3 * 256 = 231. The logger is swapped
  // inside the child, so this process keeps its own default logger and the next child can register
  // the name bugcheck_test again.
  EXPECT_EXIT((log_to_stderr(), singleton_lock()), ::testing::ExitedWithCode(999 & 0xff),
              "BUGCHECK FAILED: singleton_lock : [0-9]+");
  EXPECT_EXIT((log_to_stderr(), shutdown_cleaner()), ::testing::ExitedWithCode(999 & 0xff),
              "BUGCHECK FAILED: shutdown_cleaner : [0-9]+");
}

TEST(BugcheckDeathTest, LogsPlaceAndLineThenExitsWith999) {
  EXPECT_EXIT((log_to_stderr(), bugcheck_failed("DravoAsyncAPIService::Initialize", 42)),
              ::testing::ExitedWithCode(999 & 0xff),
              "BUGCHECK FAILED: DravoAsyncAPIService::Initialize : 42");
}

}  // namespace
