/*
 * Creates, publishes and frees the shutdown cleaner and the singleton lock. Creation fills the
 * owning pointers first and the atomic ones after; the accessors read only the atomics. Release
 * runs the cleaner, whose oldest step nulls the atomics, before either object is freed.
 */
#include "server/base/process_singletons.h"

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "server/base/bugcheck.h"

namespace {

// Owned here from creation to release; published through the two pointers.
std::unique_ptr<RollbackList> owned_cleaner;
std::unique_ptr<SingletonLock> owned_lock;

std::atomic<RollbackList*> published_cleaner{nullptr};
std::atomic<SingletonLock*> published_lock{nullptr};

}  // namespace

int create_process_singletons() {
  owned_cleaner.reset(new (std::nothrow) RollbackList);
  if (!owned_cleaner) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -ENOMEM;
  }
  owned_lock = std::make_unique<SingletonLock>();
  published_cleaner = owned_cleaner.get();
  published_lock = owned_lock.get();
  owned_cleaner->Push([] {
    published_lock = nullptr;
    published_cleaner = nullptr;
  });
  return 0;
}

void release_process_singletons() {
  // A second release, or one after creation returned -ENOMEM, finds no cleaner and does nothing.
  if (!owned_cleaner) return;
  // Runs before both resets, since the singletons' steps still reach the lock through
  // singleton_lock().
  owned_cleaner->Run();
  owned_cleaner.reset();
  owned_lock.reset();
}

SingletonLock& singleton_lock() {
  SingletonLock* lock = published_lock;
  if (lock == nullptr) bugcheck_failed("singleton_lock", __LINE__);
  return *lock;
}

RollbackList& shutdown_cleaner() {
  RollbackList* cleaner = published_cleaner;
  if (cleaner == nullptr) bugcheck_failed("shutdown_cleaner", __LINE__);
  return *cleaner;
}
