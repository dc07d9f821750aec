#include "server/base/service_lock.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "server/base/task_group.h"

namespace {

// The bugcheck line of `place`, logged to standard error so that the death
// test sees it.
std::string bugcheck(const char* place) {
  return std::string("BUGCHECK FAILED: ") + place + " : [0-9]+";
}
void log_to_stderr() {
  if (!spdlog::get("service_lock_death"))
    spdlog::set_default_logger(spdlog::stderr_logger_mt("service_lock_death"));
}
const std::string kNotHeld = bugcheck("ServiceLockCapability::assert_held");

TEST(ServiceLock, HeldByTheLockingThreadForItsScopeOnly) {
  ServiceMutex mutex;
  {
    ServiceLock lock(mutex);
    service_lock.assert_held();
    // A refused try_lock leaves the other thread holding nothing.
    EXPECT_DEATH(std::thread([&mutex] {
                   log_to_stderr();
                   if (!mutex.try_lock()) service_lock.assert_held();
                 }).join(),
                 kNotHeld);
  }
  EXPECT_DEATH((log_to_stderr(), service_lock.assert_held()), kNotHeld);
  ASSERT_TRUE(mutex.try_lock());
  service_lock.assert_held();
  mutex.unlock();
  EXPECT_DEATH((log_to_stderr(), service_lock.assert_held()), kNotHeld);
}

TEST(ServiceLock, BorrowersOfALoanHoldItWhileTheLenderWaits) {
  ServiceMutex mutex;
  ServiceLock lock(mutex);
  ServiceLockLoan loan;
  TaskGroup tasks;
  for (int i = 0; i < 4; ++i)
    tasks.Add([&loan] {
      ServiceLockBorrow borrow(loan);
      service_lock.assert_held();
      return 0;
    });
  EXPECT_EQ(tasks.WaitAll(), 0);
}

TEST(ServiceLock, LoanEndingBeforeItsBorrowerEndsTheProcess) {
  ServiceMutex mutex;
  ServiceLock lock(mutex);
  EXPECT_DEATH(
      {
        log_to_stderr();
        auto loan = std::make_unique<ServiceLockLoan>();
        ServiceLockBorrow borrow(*loan);
        loan.reset();
      },
      bugcheck("~ServiceLockLoan"));
}

// A borrow stands for its lender's hold; once the lender let go, it is a bug.
TEST(ServiceLock, BorrowAfterTheLenderLetGoEndsTheProcess) {
  ServiceMutex mutex;
  mutex.lock();
  ServiceLockLoan loan;
  mutex.unlock();
  EXPECT_DEATH(
      {
        log_to_stderr();
        ServiceLockBorrow borrow(loan);
      },
      bugcheck("ServiceLockBorrow"));
}

// The GPU thread's steps stand in for a kicker that holds the lock; their loans
// are the kicker's hold, and end with it.
TEST(ServiceLock, LoanOfAStandInRecordsTheHolderItStandsFor) {
  ServiceMutex mutex;
  ServiceLock lock(mutex);
  std::thread([&mutex] {
    ServiceLockStandIn step(mutex);
    ServiceLockLoan loan;
    TaskGroup tasks;
    tasks.Add([&loan] {
      ServiceLockBorrow borrow(loan);
      service_lock.assert_held();
      return 0;
    });
    EXPECT_EQ(tasks.WaitAll(), 0);
  }).join();
}

}  // namespace
