// The physical-drive operations that change drives: PDCreate (device texts
// become drives) and DeletePD (free drives leave), PdRoster's steps under the
// service lock, and PhysicalDriveEdit, a drive's marker, hot-spare assignment
// or locate LED (PdEdits), none of whose refusals is logged.
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/config_records.h"
#include "proto/printable_text.h"

grpc::Status DravoService::PDCreate(const dvapi::PhysicalDriveCreateParameter& parameter,
                                    dvapi::PhysicalDriveCreateReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  return steps_->pd_roster.Create(parameter, reply);
}

grpc::Status DravoService::DeletePD(const dvapi::PhysicalDriveDeleteParameter& parameter,
                                    dvapi::PhysicalDriveDeleteReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  return steps_->pd_roster.Delete(parameter, reply);
}

grpc::Status DravoService::PhysicalDriveEdit(const dvapi::PhysicalDriveEditRequest& request,
                                             dvapi::PhysicalDriveEditReply&) {
  ServiceLock lock(service_mutex_);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request.pd_id(),
                dvapi::LoggedText(request.attr()), dvapi::LoggedText(request.val()));
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const auto drive = config_find_pd(inventory_.config(), inventory_.drives(), request.pd_id());
  if (!drive)
    return {grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request.pd_id()) + " not found"};
  if (request.attr() == "marker") return steps_->pd_edits.Marker(drive, request.val());
  if (request.attr() == "hotspare") return steps_->pd_edits.Hotspare(drive, request.val());
  if (request.attr() == "locating") return steps_->pd_edits.Locating(*drive, request.val());
  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + request.attr()};
}
