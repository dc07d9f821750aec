// Suspends the calling thread for a fixed time:
//
//   plat::Sleep(1000);  // a second
#pragma once

#include "platform/win32_types.h"

namespace plat {

// Returns once `milliseconds` have passed; 0 only yields the processor.
void Sleep(DWORD milliseconds);

}  // namespace plat
