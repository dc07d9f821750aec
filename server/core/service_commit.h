// ServiceCommit: the service's save, as the classes that change its state on
// its behalf reach it (the worker and its health checks, the GPU thread). They work
// on the maps and the record the service hands them; only the service knows
// the file, the drives' copies and the retry after a failed save.
//
//   config_update_pd(config_, *pd);
//   service_.Commit();
//
// Thread-safety: every call requires `service_lock`, as the changes it saves do.
#pragma once

#include "server/base/service_lock.h"

class ServiceCommit {
 public:
  // Saves the configuration to its file and every eligible drive, then
  // publishes one full change notice. False when dravo.conf could not be
  // written: the change stays in memory and every worker pass saves again.
  virtual bool Commit() DRAVO_REQUIRES(service_lock) = 0;
  // Commit's save alone; the worker's retry after a failed save.
  virtual bool SaveConfig() DRAVO_REQUIRES(service_lock) = 0;

 protected:
  ~ServiceCommit() = default;
};
