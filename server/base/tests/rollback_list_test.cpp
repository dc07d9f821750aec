/*
 * Records the order in which a RollbackList calls its steps after an explicit Run, a Dismiss,
 * destruction, and pushes from several threads. A step built by the fixture appends its name to
 * ran_ when it is called, and ran() hands back a copy to compare. Tests that check destruction put
 * the list in an inner scope, so that its destructor has run before they look.
 */
#include "server/base/rollback_list.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Steps that record their name in the order they run.
class RollbackListTest : public ::testing::Test {
 protected:
  RollbackList::Step step(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

TEST_F(RollbackListTest, RunsNewestFirstThenEmpties) {
  RollbackList list;
  list.Push(step("A"));
  list.Push(step("B"));
  list.Push(step("C"));
  list.Run();
  EXPECT_EQ(ran(), (std::vector<std::string>{"C", "B", "A"}));

  list.Run();
  EXPECT_EQ(ran().size(), 3u) << "a second run calls nothing";

  list.Push(step("D"));
  list.Run();
  EXPECT_EQ(ran(), (std::vector<std::string>{"C", "B", "A", "D"}));
}

TEST_F(RollbackListTest, EmptyRunDoesNothing) {
  RollbackList list;
  list.Run();
  EXPECT_TRUE(ran().empty());
}

TEST_F(RollbackListTest, DismissedListCallsNothingWhenDestroyed) {
  {
    RollbackList list;
    list.Push(step("A"));
    list.Push(step("B"));
    list.Dismiss();
  }
  EXPECT_TRUE(ran().empty());
}

TEST_F(RollbackListTest, DestroyRunsPendingStepsOnceNewestFirst) {
  {
    RollbackList list;
    list.Push(step("A"));
    list.Run();
    list.Push(step("B"));
    list.Push(step("C"));
  }
  // A is spent by the explicit Run, so only C and B are left to the destructor; a second A would
  // mean that Run had kept it.
  EXPECT_EQ(ran(), (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(RollbackListTest, PushesFromSeveralThreadsAllRunOnce) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 200;
  RollbackList list;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) list.Push(step(std::to_string(t) + "." + std::to_string(i)));
    });
  for (std::thread& pusher : pushers) pusher.join();
  list.Run();

  std::vector<std::string> names = ran();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kThreads * kSteps));
  // Each thread's own steps still run newest first.
  for (int t = 0; t < kThreads; ++t) {
    const std::string prefix = std::to_string(t) + ".";
    // Steps of different threads may interleave, so each thread's are picked out by prefix and
    // must count down from 199. Ending at -1 shows that all 200 came, none of them twice.
    int expected = kSteps - 1;
    for (const std::string& name : names) {
      if (name.starts_with(prefix)) {
        EXPECT_EQ(name, prefix + std::to_string(expected--));
      }
    }
    EXPECT_EQ(expected, -1);
  }
}

}  // namespace
