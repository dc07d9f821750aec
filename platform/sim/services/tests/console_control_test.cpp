/*
 * Checks how console control events reach the registered handlers, and what happens when none
 * takes one. The handlers note their number, the event and their thread in the process-wide
 * g_calls, on which the test thread waits. Handlers registered through SetConsoleCtrlHandler
 * outlast a test, so the first two tests remove theirs before they end.
 */
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/services/console_control.h"
#include "platform/win32_console.h"

namespace {

using namespace std::chrono_literals;

struct Call {
  int handler;
  plat::DWORD event;
  std::thread::id thread;
};

// What the handlers saw; they are plain functions, so it is process-wide.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

  void add(int handler, plat::DWORD event) {
    std::lock_guard lock(mutex);
    calls.push_back({handler, event, std::this_thread::get_id()});
    changed.notify_all();
  }
  std::vector<Call> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // After ten seconds the wait gives up and returns what has come, so the caller has to check
    // the size.
    changed.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    return calls;
  }
};

Calls g_calls;

// The number passed to add tells the handlers apart: 1 takes the event and 2 lets it go on.
plat::BOOL takes_it(plat::DWORD event) {
  g_calls.add(1, event);
  return plat::TRUE;
}

plat::BOOL passes_it_on(plat::DWORD event) {
  g_calls.add(2, event);
  return plat::FALSE;
}

class ConsoleControl : public ::testing::Test {
 protected:
  // g_calls is shared by the tests, so the counts they wait for start from an empty list.
  void SetUp() override { g_calls.calls.clear(); }
};

TEST_F(ConsoleControl, SigintIsCtrlCOnANewThread) {
  ASSERT_TRUE(plat::SetConsoleCtrlHandler(takes_it, plat::TRUE));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const std::vector<Call> calls = g_calls.wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.event, plat::CTRL_C_EVENT);
    // The signal was sent from the test thread, yet the handler must run on another one.
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(plat::SetConsoleCtrlHandler(takes_it, plat::FALSE));
}

TEST_F(ConsoleControl, HandlersRunNewestFirstUntilOneTakesTheEvent) {
  ASSERT_TRUE(plat::SetConsoleCtrlHandler(takes_it, plat::TRUE));
  ASSERT_TRUE(plat::SetConsoleCtrlHandler(passes_it_on, plat::TRUE));
  sim::ConsoleControl::instance().raise(plat::CTRL_BREAK_EVENT);
  // passes_it_on was added last and so runs first; its FALSE sends the event on to takes_it. Both
  // run on one thread.
  std::vector<Call> calls = g_calls.wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].handler, 2);
  EXPECT_EQ(calls[1].handler, 1);
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_EQ(calls[1].event, plat::CTRL_BREAK_EVENT);

  EXPECT_TRUE(plat::SetConsoleCtrlHandler(passes_it_on, plat::FALSE));
  // The handler is already gone, so removing it a second time has to fail.
  EXPECT_FALSE(plat::SetConsoleCtrlHandler(passes_it_on, plat::FALSE));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  sim::ConsoleControl::instance().raise(plat::CTRL_C_EVENT);
  // The two earlier calls are still in the list, so the new one is the third.
  calls = g_calls.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].handler, 1);
  EXPECT_TRUE(plat::SetConsoleCtrlHandler(takes_it, plat::FALSE));
}

TEST(ConsoleControlDeathTest, CtrlCThatNoHandlerTakesEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child instead of continuing in a bare
  // fork, which matters in a program with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sleep gives the event time to end the process. If it does not, _Exit(0) ends the child
  // normally and the expectation of SIGINT fails.
  EXPECT_EXIT(
      {
        plat::SetConsoleCtrlHandler(passes_it_on, plat::TRUE);
        sim::ConsoleControl::instance().raise(plat::CTRL_C_EVENT);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
