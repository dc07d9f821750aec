// Whether a process of the machine still runs, as the machine's services see it.
#pragma once

#include <sys/types.h>

namespace sim {

// False once the process has ended, also while it is a zombie its parent has
// not reaped yet: a dead process writes nothing more and serves nothing, and
// who reaps it (here the guest's init, late under load) is no part of the
// machine.
bool process_runs(pid_t pid);

}  // namespace sim
