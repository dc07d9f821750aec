// Whether a process of the machine still runs, as the machine's services see it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace sim {

// A process named by its id and its start. The kernel hands a freed id to the
// next process or thread (with 32768 ids, within a minute under a test run's
// load), so an id read back from a file alone may name a stranger.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t started = 0;  // clock ticks since boot; 0 for no process
};

// The process that has `pid` now; started 0 when there is none.
ProcessIdentity identify(pid_t pid);

// False once the process has ended, also while it is a zombie its parent has
// not reaped yet (a dead process writes nothing more and serves nothing, and
// who reaps it, here the guest's init, late under load, is no part of the
// machine), and when its id now names another process.
bool process_runs(const ProcessIdentity& process);

// SIGKILL to that process and no other, and the wait until it has ended (up to
// 30 s). 0, or -ETIMEDOUT when it outlived the signal.
int kill_process(const ProcessIdentity& process);

}  // namespace sim
