// The performance counter: the host's monotonic clock in 100-nanosecond ticks,
// the frequency most machines of the platform report.
#include "platform/win32_perf_counter.h"

#include <chrono>

#include "platform/sim/machine/machine.h"

namespace plat {
namespace {

constexpr LONGLONG kTicksPerSecond = 10'000'000;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return fail(ERROR_INVALID_PARAMETER);
  if (const DWORD e = sim::Machine::get().faults().hit("QueryPerformanceFrequency")) return fail(e);
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (!counter) return fail(ERROR_INVALID_PARAMETER);
  if (const DWORD e = sim::Machine::get().faults().hit("QueryPerformanceCounter")) return fail(e);
  using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, kTicksPerSecond>>;
  counter->QuadPart =
      std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return TRUE;
}

}  // namespace plat
