#include "server/host/server_instance_lock.h"

#include <spdlog/spdlog.h>

#include "platform/win32_mutex.h"
#include "proto/server_instance_mutex.h"

ServerInstanceLock::~ServerInstanceLock() { release(); }

void ServerInstanceLock::release() {
  if (handle_) plat::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ServerInstanceLock::acquire() {
  handle_ = plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName);
  // Without the mutex a second server could not be told apart from none, so
  // the run is refused as if one held it.
  if (!handle_) {
    spdlog::error("CreateMutex failed: {}; refusing to start, another dravo_server could not be detected",
                  plat::GetLastError());
    return false;
  }
  if (plat::GetLastError() != plat::ERROR_ALREADY_EXISTS) return true;
  spdlog::error("Another dravo_server instance is running");
  release();
  return false;
}
