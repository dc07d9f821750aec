// Run by the race stage alone, never by the suite: races of ours, each of
// which the stage fails unless ThreadSanitizer, under the rules the suite runs
// with, reports it. A rule that matched a test's own stack, or any frame of a
// library's thread, would hide every race a test body or a handler takes part in.
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/base/task_group.h"

namespace {

TEST(PlantedRace, ATestThreadAndATaskWriteOneCounterUnordered) {
  int counter = 0;
  TaskGroup group;
  group.Add([&counter] { return ++counter; });
  ++counter;
  EXPECT_GT(group.WaitAll(), 0);
}

// The callback runs on a gRPC thread: a library frame on the stack of an
// access of ours. It touches only globals, which the program set up before
// gRPC started its threads: what the test hands gRPC would be ordered by
// gRPC's own locks, which the sanitizer cannot see.
int grpc_counter = 0;
std::mutex grpc_mutex;
std::condition_variable grpc_fired_cv;
bool grpc_fired = false;

TEST(PlantedRace, ATestThreadAndAGrpcCallbackWriteOneCounterUnordered) {
  grpc::Alarm alarm;
  alarm.Set(std::chrono::system_clock::now(), [](bool) {
    ++grpc_counter;
    std::lock_guard lock(grpc_mutex);
    grpc_fired = true;
    grpc_fired_cv.notify_one();
  });
  ++grpc_counter;
  std::unique_lock lock(grpc_mutex);
  grpc_fired_cv.wait(lock, [] { return grpc_fired; });
  EXPECT_GT(grpc_counter, 0);
}

}  // namespace
