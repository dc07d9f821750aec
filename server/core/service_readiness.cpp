/*
 * Turns the readiness flags into the status that a refused call returns, together with the texts
 * those refusals carry.
 */
#include "server/core/service_readiness.h"

namespace {

constexpr const char* kNotActivated = "Service not activated";
constexpr const char* kMcdmRebootText =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
    "service.";
constexpr const char* kHagsRebootText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";

}  // namespace

grpc::Status ServiceReadiness::Check() const {
  // The reboot flags go first: a start that needs a reboot fails, so started_ is false as well,
  // and testing it first would hide the reason.
  if (mcdm_switch_pending_) return {grpc::StatusCode::UNAVAILABLE, kMcdmRebootText};
  if (hags_change_pending_) return {grpc::StatusCode::UNAVAILABLE, kHagsRebootText};
  if (!started_) return {grpc::StatusCode::UNAVAILABLE, kNotActivated};
  return grpc::Status::OK;
}
