#include "server/host/server_instance_lock.h"

#include <spdlog/spdlog.h>

#include "platform/win32_mutex.h"
#include "proto/server_instance_mutex.h"

ServerInstanceLock::~ServerInstanceLock() {
  if (handle_) plat::CloseHandle(handle_);
}

bool ServerInstanceLock::acquire() {
  handle_ = plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName);
  if (!handle_) {
    spdlog::warn("CreateMutex failed: {}", plat::GetLastError());
    return true;
  }
  if (plat::GetLastError() != plat::ERROR_ALREADY_EXISTS) return true;
  plat::CloseHandle(handle_);
  handle_ = nullptr;
  return false;
}
