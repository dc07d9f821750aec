// DravoService::EditVD: the one VD attribute, "stripecache", pairs a VD with
// another VD serving as its write-back cache ("none" dissolves the pair).
// The cache must be named by a device-mapper path, which no VD disk of this
// platform has, so every attach here ends in one of the refusals.
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"

namespace {

// Both spellings of the prefix are the system's own.
constexpr OperationLog kEditWarning{"EditVD: ", spdlog::level::warn};
constexpr OperationLog kEditSpacedLog{"Edit VD: "};

}  // namespace

grpc::Status DravoService::EditVD(const dvapi::VirtualDriveEditRequest& request,
                                  dvapi::VirtualDriveEditReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const std::string dg_name = "DG" + std::to_string(request.dg_id());
  const auto found = inventory_.groups().find(request.dg_id());
  if (found == inventory_.groups().end())
    return operation_failure(kEditWarning, grpc::StatusCode::NOT_FOUND, dg_name + " not found");
  DravoVirtualDrive* vd = found->second->find_vd(request.vd_id());
  if (!vd)
    return operation_failure(kEditWarning, grpc::StatusCode::NOT_FOUND,
                             dg_name + "/VD" + std::to_string(request.vd_id()) + " not found");
  if (request.attr() != "stripecache")
    return operation_failure(kEditSpacedLog, grpc::StatusCode::INVALID_ARGUMENT,
                             "Unknown VD attribute " + request.attr());
  if (request.value() == "none") return steps_->vd_changes.DetachStripeCache(*vd, request.force());
  return steps_->vd_changes.AttachStripeCache(*vd, request.value());
}
