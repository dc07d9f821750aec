// start_thread: one of the service's threads, which must run: a thread that
// cannot start ends the process (bugcheck.h), under `name`.
//
//   thread_ = start_thread("DravoService::GpuThreadMain", [this] { Main(); });
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "server/base/bugcheck.h"

template <class Body>
std::thread start_thread(const char* name, Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    bugcheck_failed(name, __LINE__);
  }
}
