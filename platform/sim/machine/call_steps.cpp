/*
 * Numbers the platform calls of a process, logs each one and kills the process at a chosen number.
 * Arming fills in the settings and then sets `armed`; counting does nothing until that flag is
 * seen. One static CallSteps holds the state for all threads.
 */
#include "platform/sim/machine/call_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/annotated_mutex.h"

namespace sim {

namespace {

struct CallSteps {
  std::atomic<bool> armed{false};
  AnnotatedMutex mutex;
  std::uint64_t count DRAVO_GUARDED_BY(mutex) = 0;
  std::uint64_t crash_at = 0;  // 0: none; set before `armed`
  int log = -1;                // set before `armed`
};

CallSteps& steps() {
  static CallSteps instance;
  return instance;
}

int parse_step(const char* text, std::uint64_t* step) {
  // The whole text must be a number above zero: "12" passes, while "", "0", "-1" and "12x" are
  // refused.
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, *step);
  return ec == std::errc() && at == end && *step > 0 ? 0 : -EINVAL;
}

}  // namespace

int arm_call_steps_from_environment(std::string* error) {
  CallSteps& s = steps();
  // Once armed, later calls keep the first settings and the running count.
  if (s.armed.load(std::memory_order_acquire)) return 0;
  const char* crash = std::getenv("DRAVO_SIM_CRASH_STEP");
  const char* log = std::getenv("DRAVO_SIM_STEP_LOG");
  if (!crash && !log) return 0;
  if (crash && parse_step(crash, &s.crash_at) < 0) {
    *error = std::string("DRAVO_SIM_CRASH_STEP: not a step number from 1: ") + crash;
    return -EINVAL;
  }
  if (log && (s.log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0) {
    // Saved before the message is built, since building it may change errno.
    const int rc = -errno;
    *error = std::string("DRAVO_SIM_STEP_LOG: cannot open ") + log + ": " + std::strerror(errno);
    return rc;
  }
  ::unsetenv("DRAVO_SIM_CRASH_STEP");
  ::unsetenv("DRAVO_SIM_STEP_LOG");
  // The release store publishes `crash_at` and `log`, which the counting side reads after its
  // acquire load.
  s.armed.store(true, std::memory_order_release);
  return 0;
}

void count_call_step(std::string_view call) {
  CallSteps& s = steps();
  if (!s.armed.load(std::memory_order_acquire)) return;
  // Held through the log write, so lines appear in the order of their numbers.
  AnnotatedLock lock(s.mutex);
  const std::uint64_t n = ++s.count;
  if (s.log >= 0) {
    // One write a line, so the line of the crash step is in the log before the process dies.
    const std::string line = std::to_string(n) + " " + std::string(call) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(s.log, line.data(), line.size());
  }
  // Counting starts at 1, so a `crash_at` of 0 never matches.
  if (n == s.crash_at) ::kill(::getpid(), SIGKILL);
}

}  // namespace sim
