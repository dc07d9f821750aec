// ServiceOperations: what the operations' step classes call back in the
// service beyond its save: the readiness check, the drive factory, the GPU
// kick and an operation's commit with its undo. The state they change is
// handed to them at construction.
//
//   if (grpc::Status unsaved = service_.CommitOrUndo(undo, kLog); !unsaved.ok()) return unsaved;
//   service_.KickGpuThread(false);
//
// Thread-safety: every call but the readiness check and the factory requires
// `service_lock`.
#pragma once

#include <grpcpp/support/status.h>

#include "server/base/rollback_list.h"
#include "server/base/service_lock.h"
#include "server/core/drive_factory.h"
#include "server/core/service_commit.h"

struct OperationLog;

class ServiceOperations : public ServiceCommit {
 public:
  // OK, or UNAVAILABLE with the reboot texts or "Service not activated".
  virtual grpc::Status CheckServiceReady() const = 0;
  // Copies of the service's device handles, for the drive tasks.
  virtual DriveFactory drive_factory() const = 0;
  // Relaunches the kernels with the pending changes (restart), or ends the
  // GPU thread (shutdown): GpuThread::Kick.
  virtual void KickGpuThread(bool shutdown) DRAVO_REQUIRES(service_lock) = 0;
  // A management operation's commit: OK when dravo.conf was written, the
  // undo steps dismissed; else the steps put the old state back (the retry
  // then saves that) and the answer is 13 kSaveFailedText, logged under `log`.
  grpc::Status CommitOrUndo(RollbackList& undo, const OperationLog& log)
      DRAVO_REQUIRES(service_lock);

 protected:
  ~ServiceOperations() = default;
};
