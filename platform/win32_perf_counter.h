// The high-resolution performance counter: a monotonic tick count and its
// fixed frequency in ticks a second.
//
//   plat::LARGE_INTEGER frequency, counter;
//   if (!plat::QueryPerformanceFrequency(&frequency)) ... plat::GetLastError() ...
//   plat::QueryPerformanceCounter(&counter);
//
// Both may be called from any thread; a failing call sets the thread's last error.
#pragma once

#include "platform/win32_types.h"

namespace plat {

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);

}  // namespace plat
