// The calls a fault knob can name, as the steps of a process: logged in the
// order they run, and a crash (SIGKILL) at the n-th, before it runs. So a test
// kills a program that holds no control socket (the client, say) at each of
// its platform steps, the same point on every run, and tells from the log of
// an uncut run how many steps there are and from the crashed run's that the
// crash came where it was aimed.
//
// Arming: `DRAVO_SIM_STEP_LOG=<file>` (each step appended as "<n> <call>")
// and `DRAVO_SIM_CRASH_STEP=<n>` in the environment of a process when its
// machine is built; both are then taken out of the environment, so the
// programs it starts are not armed.
//
// Thread-safe; a process that is not armed pays one relaxed load per call.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Arms the process from its environment; a negative errno and `error` set
// for a value that is not a step number or a log that cannot be opened.
int arm_call_steps_from_environment(std::string* error);

// One use of `call` by any fault knob of the process.
void count_call_step(std::string_view call);

}  // namespace sim
