/*
 * Checks how TaskGroup folds results, that WaitAll empties it for reuse, and that tasks run at the
 * same time from Add on. In the first two tests the tasks return fixed numbers; in the last they
 * meet at a condition variable, which works only if none has to wait for another to finish.
 */
#include "server/base/task_group.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TaskGroup, FoldsToLatestNonZeroResult) {
  struct FoldCase {
    std::vector<std::int32_t> results;
    std::int32_t folded;
  };
  // The last non-zero result wins by position, not by size or sign: {-5, 7} gives 7, {-5, 0, -22}
  // gives -22, and the trailing 0 in {3, 0} does not erase the 3.
  const std::vector<FoldCase> cases = {
      {{}, 0}, {{0, 0}, 0}, {{0, -5, 0}, -5}, {{-5, 0, -22}, -22}, {{3, 0}, 3}, {{-5, 7}, 7},
  };
  for (const FoldCase& c : cases) {
    TaskGroup group;
    for (std::int32_t result : c.results) group.Add([result] { return result; });
    EXPECT_EQ(group.WaitAll(), c.folded) << "case of " << c.results.size() << " results";
  }
}

TEST(TaskGroup, LaterWaitSeesOnlyTasksAddedAfterTheFirst) {
  TaskGroup group;
  group.Add([] { return -5; });
  EXPECT_EQ(group.WaitAll(), -5);
  group.Add([] { return 0; });
  EXPECT_EQ(group.WaitAll(), 0);
  EXPECT_EQ(group.WaitAll(), 0);
}

// Every task waits until all of them have started: this finishes only when each
// runs on its own thread, started by Add, before WaitAll is called.
TEST(TaskGroup, TasksRunConcurrentlyFromAdd) {
  constexpr int kTasks = 16;
  constexpr auto kPatience = std::chrono::seconds(10);
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::vector<std::thread::id> thread_of(kTasks);

  TaskGroup group;
  for (int i = 0; i < kTasks; ++i)
    group.Add([&, i]() -> std::int32_t {
      thread_of[i] = std::this_thread::get_id();  // published by the result slot
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      // The time limit turns tasks run one after another into a result of -110 instead of a hang.
      return all_started.wait_for(lock, kPatience, [&] { return started == kTasks; }) ? 0 : -110;
    });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(all_started.wait_for(lock, kPatience, [&] { return started == kTasks; }))
        << "tasks did not all start before WaitAll";
  }
  EXPECT_EQ(group.WaitAll(), 0);

  // Counting distinct ids works because all the threads were alive together: the id of a finished
  // thread may be given to a new one.
  const std::set<std::thread::id> distinct(thread_of.begin(), thread_of.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

}  // namespace
