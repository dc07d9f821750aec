/*
 * Keeps a last-error code for each thread, ERROR_SUCCESS until one is set.
 */
#include "platform/win32_types.h"

namespace plat {
namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

}  // namespace plat
