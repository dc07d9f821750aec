// The two process-wide objects every singleton accessor relies on: the
// singleton lock (recursive: the consistency-check manager's accessor asks for
// the configuration while holding it) and the shutdown cleaner, the
// RollbackList onto which each singleton pushes its release on first creation.
//
// The entry point creates both before anything else and releases them last;
// test fixtures that build singletons do the same.
//
//   std::shared_ptr<Store> instance DRAVO_GUARDED_BY(singleton_lock());
//   ...
//   SingletonLockGuard lock(singleton_lock());
//   if (!instance) {
//     instance = make_store();
//     shutdown_cleaner().Push([] {
//       SingletonLockGuard release_lock(singleton_lock());
//       instance.reset();
//     });
//   }
#pragma once

#include <mutex>

#include "platform/annotated_mutex.h"
#include "server/base/rollback_list.h"

// The singleton lock, recursive. The analysis does not model taking it again:
// an accessor that another accessor calls under it takes it in its own body.
class DRAVO_CAPABILITY("mutex") SingletonLock {
 public:
  void lock() DRAVO_ACQUIRE() { mutex_.lock(); }
  void unlock() DRAVO_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds the singleton lock for its scope.
class DRAVO_SCOPED_CAPABILITY SingletonLockGuard {
 public:
  explicit SingletonLockGuard(SingletonLock& lock) DRAVO_ACQUIRE(lock) : lock_(lock) {
    lock_.lock();
  }
  ~SingletonLockGuard() DRAVO_RELEASE() { lock_.unlock(); }
  SingletonLockGuard(const SingletonLockGuard&) = delete;
  SingletonLockGuard& operator=(const SingletonLockGuard&) = delete;

 private:
  SingletonLock& lock_;
};

// Creates the cleaner and the lock and publishes them; the first step on the
// cleaner clears the two, so it runs last. Returns 0, or -12 after writing
// "Failed to allocate shutdown cleaner" to standard error.
int create_process_singletons();

// Runs the cleaner (newest first: the singletons' releases in the reverse order
// of their creation, then the clearing of the two) and frees both objects.
void release_process_singletons();

// The published objects. Reaching for one before it is created, or after it is
// released, is a bugcheck.
SingletonLock& singleton_lock();
RollbackList& shutdown_cleaner();
