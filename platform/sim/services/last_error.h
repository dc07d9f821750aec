// The platform calls' way of failing: set the thread's last error, return the
// call's failure value.
#pragma once

#include "platform/win32_types.h"

namespace sim {

template <typename T>
T fail_with(plat::DWORD error, T result) {
  plat::SetLastError(error);
  return result;
}

// FALSE with `error` as the last error, or TRUE for ERROR_SUCCESS.
inline plat::BOOL result_of(plat::DWORD error) {
  return error ? fail_with(error, plat::FALSE) : plat::TRUE;
}

}  // namespace sim
