// A mutex and a scoped lock that Clang's thread-safety analysis understands.
//
// Members carry the mutex that guards them, functions the locks they need or
// must not hold; Clang with -Wthread-safety checks every access at compile
// time, and under g++ the attributes are empty:
//
//   AnnotatedMutex mutex_;
//   bool stop_ DRAVO_GUARDED_BY(mutex_) = false;
//   void drain() DRAVO_REQUIRES(mutex_);
//
//   AnnotatedLock lock(mutex_);
//   while (!stop_) lock.wait(wake_);   // no predicate lambda: the analysis sees the lock held
//
// Header only (target dravo_annotated_mutex), below every room: platform/sim
// and every server room use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#if defined(__clang__)
#define DRAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRAVO_THREAD_ANNOTATION(x)
#endif

#define DRAVO_CAPABILITY(name) DRAVO_THREAD_ANNOTATION(capability(name))
#define DRAVO_SCOPED_CAPABILITY DRAVO_THREAD_ANNOTATION(scoped_lockable)
#define DRAVO_GUARDED_BY(mutex) DRAVO_THREAD_ANNOTATION(guarded_by(mutex))
#define DRAVO_PT_GUARDED_BY(mutex) DRAVO_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define DRAVO_ACQUIRED_AFTER(...) DRAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define DRAVO_REQUIRES(...) DRAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DRAVO_EXCLUDES(...) DRAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DRAVO_ACQUIRE(...) DRAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DRAVO_RELEASE(...) DRAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DRAVO_TRY_ACQUIRE(...) DRAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define DRAVO_ASSERT_CAPABILITY(...) DRAVO_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define DRAVO_NO_THREAD_SAFETY_ANALYSIS DRAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

class DRAVO_CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() DRAVO_ACQUIRE() {
    mutex_.lock();
    took();
  }
  void unlock() DRAVO_RELEASE() {
    owner_.store(nullptr, std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool try_lock() DRAVO_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    took();
    return true;
  }

  // For a helper whose callers hold the mutex by contract: states it to the
  // analysis, and ends the process in every build when this thread does not hold it.
  void assert_held() const DRAVO_ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) != this_thread()) std::abort();
  }

 private:
  friend class AnnotatedLock;
  // A thread's mark: the address of its own thread-local byte.
  static const void* this_thread() {
    thread_local const char mark = 0;
    return &mark;
  }
  void took() { owner_.store(this_thread(), std::memory_order_relaxed); }

  std::mutex mutex_;
  // The holding thread's mark; only the holder compares it with its own, so
  // relaxed order suffices, and it leaves the mutex constant-initialised.
  std::atomic<const void*> owner_{nullptr};
};

// Holds the mutex for its scope; waits on condition variables with it.
class DRAVO_SCOPED_CAPABILITY AnnotatedLock {
 public:
  explicit AnnotatedLock(AnnotatedMutex& mutex) DRAVO_ACQUIRE(mutex)
      : mutex_(mutex), lock_(mutex.mutex_) {
    mutex_.took();
  }
  ~AnnotatedLock() DRAVO_RELEASE() {
    if (lock_.owns_lock()) forget();
  }
  AnnotatedLock(const AnnotatedLock&) = delete;
  AnnotatedLock& operator=(const AnnotatedLock&) = delete;

  // Lets the mutex go for a stretch of work without it, and takes it back.
  void unlock() DRAVO_RELEASE() {
    forget();
    lock_.unlock();
  }
  void lock() DRAVO_ACQUIRE() {
    lock_.lock();
    mutex_.took();
  }

  // The mutex is released while waiting and held again on return, as the
  // analysis assumes throughout.
  void wait(std::condition_variable& cv) {
    forget();
    cv.wait(lock_);
    mutex_.took();
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    forget();
    const std::cv_status status = cv.wait_until(lock_, deadline);
    mutex_.took();
    return status;
  }

 private:
  void forget() { mutex_.owner_.store(nullptr, std::memory_order_relaxed); }

  AnnotatedMutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};
