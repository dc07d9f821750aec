// Linked into every program of the race stage's tree (make test-tsan):
// shows ThreadSanitizer the locks of the system's abseil, which gRPC
// takes for all its own (its threads, queues and calls). Built without the
// sanitizer, they order nothing it can see, so everything of ours that gRPC
// hands from one thread to another (a reply's promise, a reactor, a buffer it
// sends) would look unordered. Each of their lock and unlock calls is passed
// on to abseil, and told to the sanitizer as the acquire and release it is:
// only orderings that the lock really made are added.
#include <dlfcn.h>

#include <cstdint>

extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}

namespace {

// absl::Duration and absl::Time, passed by value: two trivially copied words.
struct AbslDuration {
  int64_t hi;
  uint32_t lo;
};

template <typename Function>
Function Real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Unordered(void *) {}

}  // namespace

// Each stands in for abseil's function `symbol`, mangled below absl::.
#define DRAVO_ABSL(symbol) "_ZN4absl7debian3" symbol
#define DRAVO_ABSL_REAL(signature, symbol) \
  static auto real = Real<signature>(DRAVO_ABSL(symbol))

// `before` and `after` tell the sanitizer what the call does with the mutex.
#define DRAVO_ABSL_MUTEX_CALL(wrapper, symbol, before, after) \
  void wrapper(void *mu) __asm__(DRAVO_ABSL(symbol));         \
  void wrapper(void *mu) {                                    \
    DRAVO_ABSL_REAL(void (*)(void *), symbol);                \
    before(mu);                                               \
    real(mu);                                                 \
    after(mu);                                                \
  }

#define DRAVO_ABSL_TRY_LOCK(wrapper, symbol)        \
  bool wrapper(void *mu) __asm__(DRAVO_ABSL(symbol)); \
  bool wrapper(void *mu) {                           \
    DRAVO_ABSL_REAL(bool (*)(void *), symbol);       \
    if (!real(mu)) return false;                     \
    __tsan_acquire(mu);                              \
    return true;                                     \
  }

// A wait unlocks the mutex and takes it again before it returns.
#define DRAVO_ABSL_TIMED_WAIT(wrapper, symbol)                                               \
  bool wrapper(void *cv, void *mu, AbslDuration limit) __asm__(DRAVO_ABSL(symbol));            \
  bool wrapper(void *cv, void *mu, AbslDuration limit) {                                       \
    DRAVO_ABSL_REAL(bool (*)(void *, void *, AbslDuration), symbol);                           \
    __tsan_release(mu);                                                                        \
    bool timed_out = real(cv, mu, limit);                                                      \
    __tsan_acquire(mu);                                                                        \
    return timed_out;                                                                          \
  }

extern "C" {

DRAVO_ABSL_MUTEX_CALL(AbslMutexLock, "5Mutex4LockEv", Unordered, __tsan_acquire)
DRAVO_ABSL_MUTEX_CALL(AbslMutexReaderLock, "5Mutex10ReaderLockEv", Unordered, __tsan_acquire)
DRAVO_ABSL_TRY_LOCK(AbslMutexTryLock, "5Mutex7TryLockEv")
DRAVO_ABSL_TRY_LOCK(AbslMutexReaderTryLock, "5Mutex13ReaderTryLockEv")
DRAVO_ABSL_MUTEX_CALL(AbslMutexUnlock, "5Mutex6UnlockEv", __tsan_release, Unordered)
DRAVO_ABSL_MUTEX_CALL(AbslMutexReaderUnlock, "5Mutex12ReaderUnlockEv", __tsan_release, Unordered)
DRAVO_ABSL_TIMED_WAIT(AbslCondVarWaitWithTimeout,
                      "7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE")
DRAVO_ABSL_TIMED_WAIT(AbslCondVarWaitWithDeadline,
                      "7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE")

void AbslCondVarWait(void *cv, void *mu) __asm__(DRAVO_ABSL("7CondVar4WaitEPNS0_5MutexE"));
void AbslCondVarWait(void *cv, void *mu) {
  DRAVO_ABSL_REAL(void (*)(void *, void *), "7CondVar4WaitEPNS0_5MutexE");
  __tsan_release(mu);
  real(cv, mu);
  __tsan_acquire(mu);
}

// Its only member is the mutex it holds.
void AbslReleasableMutexLockRelease(void **lock)
    __asm__(DRAVO_ABSL("19ReleasableMutexLock7ReleaseEv"));
void AbslReleasableMutexLockRelease(void **lock) {
  DRAVO_ABSL_REAL(void (*)(void **), "19ReleasableMutexLock7ReleaseEv");
  __tsan_release(*lock);
  real(lock);
}

}  // extern "C"
