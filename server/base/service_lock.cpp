#include "server/base/service_lock.h"

#include <cstdlib>

namespace {

// How many service mutexes this thread holds.
thread_local int service_mutexes_held = 0;

}  // namespace

ServiceLockCapability service_lock;

void ServiceLockCapability::assert_held() const {
  if (service_mutexes_held == 0) std::abort();
}

void ServiceLockCapability::took() { ++service_mutexes_held; }

void ServiceLockCapability::let_go() { --service_mutexes_held; }

void ServiceMutex::lock() {
  mutex_.lock();
  service_lock.took();
}

void ServiceMutex::unlock() {
  service_lock.let_go();
  mutex_.unlock();
}

bool ServiceMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  service_lock.took();
  return true;
}

ServiceLockLoan::~ServiceLockLoan() {
  if (borrowers_.load(std::memory_order_acquire) != 0) std::abort();
}

ServiceLockBorrow::ServiceLockBorrow(ServiceLockLoan& loan) : loan_(loan) {
  loan_.borrowers_.fetch_add(1, std::memory_order_acq_rel);
  service_lock.took();
}

ServiceLockBorrow::~ServiceLockBorrow() {
  service_lock.let_go();
  loan_.borrowers_.fetch_sub(1, std::memory_order_acq_rel);
}

ServiceLockStandIn::ServiceLockStandIn() { service_lock.took(); }

ServiceLockStandIn::~ServiceLockStandIn() { service_lock.let_go(); }
