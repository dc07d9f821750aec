// RefusalLogThrottle: lets one refusal line through per account and interval
// and counts the others, so that an account sending refused calls as fast as
// it can costs a line an interval, not a line a call. Thread-safe.
//
//   std::uint64_t suppressed = 0;
//   if (throttle.admit(account, std::chrono::steady_clock::now(), suppressed)) log(suppressed);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/annotated_mutex.h"

class RefusalLogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLogThrottle(Clock::duration interval) : interval_(interval) {}

  // True when a refusal of `account` at `now` is to be logged: its first, and
  // the first once `interval` has passed since its last logged line;
  // `suppressed` is then the count of its refusals left out since that line.
  bool admit(const std::string& account, Clock::time_point now, std::uint64_t& suppressed)
      DRAVO_EXCLUDES(mutex_);

 private:
  struct Account {
    Clock::time_point logged;
    std::uint64_t suppressed = 0;
  };

  const Clock::duration interval_;
  AnnotatedMutex mutex_;
  std::map<std::string, Account> accounts_ DRAVO_GUARDED_BY(mutex_);
};
