// ServiceOperations: what the drive roster's and the replacement's steps ask
// of the service: the readiness check and the drive factory over the handles
// its start opened. The state they change, the save and the GPU thread are
// handed to them at construction.
//
//   if (grpc::Status refusal = service_.CheckServiceReady(); !refusal.ok()) return refusal;
//   const DriveFactory factory = service_.drive_factory();
#pragma once

#include <grpcpp/support/status.h>

#include "server/core/drive_factory.h"

class ServiceOperations {
 public:
  // OK, or UNAVAILABLE with the reboot texts or "Service not activated".
  virtual grpc::Status CheckServiceReady() const = 0;
  // Copies of the service's device handles, for the drive tasks.
  virtual DriveFactory drive_factory() const = 0;

 protected:
  ~ServiceOperations() = default;
};
