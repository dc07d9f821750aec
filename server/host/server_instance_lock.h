// The machine-wide instance mutex of dravo_server, held for one server run so
// that a second server stops before it touches the driver, the drives or the
// configuration. Not thread-safe; one per run.
//
//   ServerInstanceLock instance;
//   if (!instance.acquire()) return refuse();   // another server holds it
#pragma once

#include "platform/win32_types.h"

class ServerInstanceLock {
 public:
  ServerInstanceLock() = default;
  ~ServerInstanceLock();
  ServerInstanceLock(const ServerInstanceLock&) = delete;
  ServerInstanceLock& operator=(const ServerInstanceLock&) = delete;

  // False, logged, when another server holds the mutex or when the mutex
  // cannot be created at all: then no server could be told apart from none.
  bool acquire();
  // Lets the mutex go before the run's end; nothing when it is not held.
  void release();

 private:
  plat::HANDLE handle_ = nullptr;
};
