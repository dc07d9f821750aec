// The check of an internal invariant: a failure is a programming error the
// server cannot go on from.
//
//   if (running_) bugcheck_failed("DravoAsyncAPIService::Initialize", __LINE__);
#pragma once

#include <string_view>

// Logs "BUGCHECK FAILED: <place> : <line>" at error level, flushes the log and
// ends the process with exit code 999.
[[noreturn]] void bugcheck_failed(std::string_view place, int line);
