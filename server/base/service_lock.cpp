#include "server/base/service_lock.h"

#include "server/base/bugcheck.h"

namespace {

// How many service mutexes this thread holds, and the last one it took (one
// service lives at a time, so nested holds name the same mutex).
thread_local int service_mutexes_held = 0;
thread_local const ServiceMutex* service_mutex_held = nullptr;

}  // namespace

ServiceLockCapability service_lock;

void ServiceLockCapability::assert_held() const {
  if (service_mutexes_held == 0) bugcheck_failed("ServiceLockCapability::assert_held", __LINE__);
}

void ServiceLockCapability::took(const ServiceMutex& mutex) {
  ++service_mutexes_held;
  service_mutex_held = &mutex;
}

void ServiceLockCapability::let_go() {
  // Going from 2 holds to 1 keeps the pointer for the outer hold; from 1 to 0 clears it.
  if (--service_mutexes_held == 0) service_mutex_held = nullptr;
}

const ServiceMutex& ServiceLockCapability::held_mutex() const {
  if (!service_mutex_held) bugcheck_failed("ServiceLockCapability::held_mutex", __LINE__);
  return *service_mutex_held;
}

void ServiceMutex::lock() {
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  service_lock.took(*this);
}

void ServiceMutex::unlock() {
  service_lock.let_go();
  // Cleared while the mutex is still held: done after the unlock, it could wipe the id of the next
  // holder.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

bool ServiceMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  service_lock.took(*this);
  return true;
}

ServiceLockLoan::ServiceLockLoan()
    : lender_mutex_(service_lock.held_mutex()), holder_(lender_mutex_.owner()) {
  // A stand-in whose holder let go.
  if (holder_ == std::thread::id()) bugcheck_failed("ServiceLockLoan", __LINE__);
}

ServiceLockLoan::~ServiceLockLoan() {
  if (borrowers_.load(std::memory_order_acquire) != 0) bugcheck_failed("~ServiceLockLoan", __LINE__);
}

ServiceLockBorrow::ServiceLockBorrow(ServiceLockLoan& loan) : loan_(loan) {
  if (loan_.lender_mutex_.owner() != loan_.holder_) bugcheck_failed("ServiceLockBorrow", __LINE__);
  loan_.borrowers_.fetch_add(1, std::memory_order_acq_rel);
  service_lock.took(loan_.lender_mutex_);
}

ServiceLockBorrow::~ServiceLockBorrow() {
  // Ends this thread's claim before the count drops, so a loan that reads zero has no borrower
  // still counted as a holder.
  service_lock.let_go();
  loan_.borrowers_.fetch_sub(1, std::memory_order_acq_rel);
}

ServiceLockStandIn::ServiceLockStandIn(const ServiceMutex& holder_mutex) {
  service_lock.took(holder_mutex);
}

ServiceLockStandIn::~ServiceLockStandIn() { service_lock.let_go(); }
