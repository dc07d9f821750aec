// ServiceReadiness: whether the service may serve: started, or held back by
// a reboot a GPU mode change asks for. The flags are atomics: a replacement
// and the device events read them before they take the service lock.
//
//   if (grpc::Status refusal = readiness.Check(); !refusal.ok()) return refusal;
//   if (!readiness.started()) return;   // an event before the start
#pragma once

#include <atomic>

#include <grpcpp/support/status.h>

class ServiceReadiness {
 public:
  // OK, or UNAVAILABLE with the reboot texts or "Service not activated".
  grpc::Status Check() const;
  bool started() const { return started_; }
  // Whether a GPU mode change waits for a reboot.
  bool reboot_needed() const { return mcdm_switch_pending_ || hags_change_pending_; }

  // Initialize once it is done; Shutdown.
  void set_started(bool started) { started_ = started; }
  // The start's GPU mode settings, when one asks for a reboot; each fails the start.
  void RequireMcdmReboot() { mcdm_switch_pending_ = true; }
  void RequireHagsReboot() { hags_change_pending_ = true; }

 private:
  friend struct DravoServiceTestAccess;  // the tests set the flags

  std::atomic<bool> mcdm_switch_pending_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> hags_change_pending_{false};
};
