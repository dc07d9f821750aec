// The service lock as every room names it to the thread-safety analysis.
//
// The service in core owns the mutex that serialises its operations, hot-plug
// handlers and worker passes; the drive groups, drives, hot spares,
// consistency checks and configuration record below core are changed only
// under it. Those rooms cannot name the service's member, so the analysis
// knows the lock by one process-wide capability, `service_lock`: locking any
// ServiceMutex acquires it, and the mutators below core require it.
//
//   void set_flags(std::uint32_t flags) DRAVO_REQUIRES(service_lock);   // drive, store
//
//   ServiceMutex service_mutex_;                                         // core
//   ServiceLock lock(service_mutex_);
//   dg->set_flags(flags);
//
// One name for every service's mutex: the analysis cannot tell two services'
// locks apart, which is sound while a process runs one service (tests build
// more, one at a time). At run time `assert_held` checks that this thread
// holds a service mutex, and is a bugcheck (bugcheck.h) in every build when it
// does not.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/annotated_mutex.h"

class ServiceMutex;

class DRAVO_CAPABILITY("mutex") ServiceLockCapability {
 public:
  // For a helper whose callers hold the service lock by contract.
  void assert_held() const DRAVO_ASSERT_CAPABILITY(this);

 private:
  friend class ServiceMutex;
  friend class ServiceLockLoan;
  friend class ServiceLockBorrow;
  friend class ServiceLockStandIn;
  // This thread took `mutex`, or holds it on its holder's behalf; or let it go.
  void took(const ServiceMutex& mutex) DRAVO_ACQUIRE();
  void let_go() DRAVO_RELEASE();
  // The mutex this thread holds or holds on behalf of; a bugcheck when none.
  const ServiceMutex& held_mutex() const;
};

extern ServiceLockCapability service_lock;

// The service's mutex. Not recursive.
class ServiceMutex {
 public:
  void lock() DRAVO_ACQUIRE(service_lock);
  void unlock() DRAVO_RELEASE(service_lock);
  bool try_lock() DRAVO_TRY_ACQUIRE(true, service_lock);
  // The thread that holds it; a default id when free.
  std::thread::id owner() const { return owner_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Holds a service mutex for its scope.
class DRAVO_SCOPED_CAPABILITY ServiceLock {
 public:
  explicit ServiceLock(ServiceMutex& mutex) DRAVO_ACQUIRE(service_lock) : mutex_(mutex) {
    mutex_.lock();
  }
  ~ServiceLock() DRAVO_RELEASE() { mutex_.unlock(); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  ServiceMutex& mutex_;
};

// A holder's lock lent to the threads it starts and waits for, one drive each:
// the per-drive tasks of a step. Borrowers run in parallel and each counts as
// holding the lock, so they must touch nothing but their own drive and slot.
// The loan records the mutex its lender holds and who holds it; a borrow is a
// bugcheck when that holder no longer does, and so is the loan when it ends
// before its last borrower (the lender did not wait).
//
//   ServiceLockLoan loan;            // before the group: it outlives the wait
//   TaskGroup tasks;
//   for (const auto& drive : drives)
//     tasks.Add([drive, &loan] { ServiceLockBorrow borrow(loan); return drive->reset(); });
//   tasks.WaitAll();
class ServiceLockLoan {
 public:
  ServiceLockLoan() DRAVO_REQUIRES(service_lock);
  ~ServiceLockLoan();
  ServiceLockLoan(const ServiceLockLoan&) = delete;
  ServiceLockLoan& operator=(const ServiceLockLoan&) = delete;

 private:
  friend class ServiceLockBorrow;
  const ServiceMutex& lender_mutex_;
  const std::thread::id holder_;  // of lender_mutex_ when the loan was made
  std::atomic<int> borrowers_{0};
};

// Counts this thread as a holder of the service lock for its scope, on behalf
// of a holder that waits for it: the GPU thread's steps for its kicker, which
// holds the lock and waits for the relaunch (server/core/gpu_kicker_role.h).
// Whoever makes one has checked that the holder of `holder_mutex` waits.
class DRAVO_SCOPED_CAPABILITY ServiceLockStandIn {
 public:
  explicit ServiceLockStandIn(const ServiceMutex& holder_mutex) DRAVO_ACQUIRE(service_lock);
  ~ServiceLockStandIn() DRAVO_RELEASE();
  ServiceLockStandIn(const ServiceLockStandIn&) = delete;
  ServiceLockStandIn& operator=(const ServiceLockStandIn&) = delete;
};

// Holds a loan of the service lock for its scope, on the borrowing thread.
class DRAVO_SCOPED_CAPABILITY ServiceLockBorrow {
 public:
  explicit ServiceLockBorrow(ServiceLockLoan& loan) DRAVO_ACQUIRE(service_lock);
  ~ServiceLockBorrow() DRAVO_RELEASE();
  ServiceLockBorrow(const ServiceLockBorrow&) = delete;
  ServiceLockBorrow& operator=(const ServiceLockBorrow&) = delete;

 private:
  ServiceLockLoan& loan_;
};
