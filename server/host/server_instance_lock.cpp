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
  if (!handle_) {
    spdlog::warn("CreateMutex failed: {}", plat::GetLastError());
    return true;
  }
  if (plat::GetLastError() != plat::ERROR_ALREADY_EXISTS) return true;
  release();
  return false;
}
