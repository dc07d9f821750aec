// The errors a test injects into the calls of one part of the machine, by an
// enumeration of those calls; 0 means the call works. Thread-safe; its lock is a
// leaf, taken under any other.
#pragma once

#include <array>
#include <cstddef>

#include "platform/annotated_mutex.h"

namespace sim {

template <typename Call, std::size_t kCalls, typename Error>
class CallErrors {
 public:
  void set(Call call, Error error) {
    AnnotatedLock lock(mutex_);
    errors_[static_cast<std::size_t>(call)] = error;
  }
  Error get(Call call) const {
    AnnotatedLock lock(mutex_);
    return errors_[static_cast<std::size_t>(call)];
  }
  void clear() {
    AnnotatedLock lock(mutex_);
    errors_ = {};
  }

 private:
  mutable AnnotatedMutex mutex_;
  std::array<Error, kCalls> errors_ DRAVO_GUARDED_BY(mutex_){};
};

}  // namespace sim
