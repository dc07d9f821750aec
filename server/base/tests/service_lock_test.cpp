#include "server/base/service_lock.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/base/task_group.h"

namespace {

TEST(ServiceLock, HeldByTheLockingThreadForItsScopeOnly) {
  ServiceMutex mutex;
  {
    ServiceLock lock(mutex);
    service_lock.assert_held();
    // A refused try_lock leaves the other thread holding nothing.
    EXPECT_DEATH(std::thread([&mutex] {
                   if (!mutex.try_lock()) service_lock.assert_held();
                 }).join(),
                 "");
  }
  EXPECT_DEATH(service_lock.assert_held(), "");
  ASSERT_TRUE(mutex.try_lock());
  service_lock.assert_held();
  mutex.unlock();
  EXPECT_DEATH(service_lock.assert_held(), "");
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
        auto loan = std::make_unique<ServiceLockLoan>();
        ServiceLockBorrow borrow(*loan);
        loan.reset();
      },
      "");
}

// A borrow stands for its lender's hold; once the lender let go, it is a bug.
TEST(ServiceLock, BorrowAfterTheLenderLetGoEndsTheProcess) {
  ServiceMutex mutex;
  mutex.lock();
  ServiceLockLoan loan;
  mutex.unlock();
  EXPECT_DEATH(ServiceLockBorrow borrow(loan), "");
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
