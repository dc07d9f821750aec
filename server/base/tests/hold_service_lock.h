// The service lock held for a test's scope, as the service holds it for its
// operations: the lock of the service under test, or, where no service
// exists (drive and store objects a fixture builds, a scheduler driven on
// its own), a lock of the scope's own.
//
//   HoldServiceLock hold(*service_);   // the service's threads may be running
//   dg.set_flags(flags);
//
// Not recursive: a service call that takes the lock itself must come after
// the scope, which the analysis checks.
#pragma once

#include "platform/annotated_mutex.h"
#include "server/base/service_lock.h"

class DRAVO_SCOPED_CAPABILITY HoldServiceLock {
 public:
  HoldServiceLock() DRAVO_ACQUIRE(service_lock) : mutex_(own_mutex_) { mutex_.lock(); }
  // The service's own mutex, which it lets this class name (a friend).
  template <class Service>
  explicit HoldServiceLock(Service& service) DRAVO_ACQUIRE(service_lock)
      : mutex_(service.service_mutex_) {
    mutex_.lock();
  }
  ~HoldServiceLock() DRAVO_RELEASE() { mutex_.unlock(); }
  HoldServiceLock(const HoldServiceLock&) = delete;
  HoldServiceLock& operator=(const HoldServiceLock&) = delete;

 private:
  ServiceMutex own_mutex_;
  ServiceMutex& mutex_;
};
