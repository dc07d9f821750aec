// The read-only VD queries of DravoService: one VD in detail, a summary per
// VD with id filters, and the VD ids of one group. They read the runtime
// objects, never the stored configuration.
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"

namespace {

constexpr OperationLog kDescribeLog{"VirtualDriveDescribe: ", spdlog::level::warn};

// Passes every id when the filter is off.
bool passes(const std::set<int>& ids, bool filter_off, int id) {
  // With ids {1, 3} and the filter on, 3 passes and 2 does not; an empty set with the filter on
  // would pass nothing, so callers turn the filter off for it.
  return filter_off || ids.count(id) != 0;
}

}  // namespace

grpc::Status DravoService::VirtualDriveDescribe(const dvapi::VirtualDriveDescribeRequest& request,
                                                dvapi::VirtualDriveDescribeReply& reply) {
  // Held until the reply is filled, because `found` and `vd` point at live objects of the
  // inventory.
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const std::string dg_name = "DG" + std::to_string(request.dg_id());
  const auto found = inventory_.groups().find(request.dg_id());
  if (found == inventory_.groups().end())
    return operation_failure(kDescribeLog, grpc::StatusCode::NOT_FOUND, dg_name + " not found");
  // The reply is filled in place, so a missing VD is answered NOT_FOUND with the two requested ids
  // already set in it.
  dvapi::VirtualDriveInfo& info = *reply.mutable_virtual_drive();
  info.set_dg_id(request.dg_id());
  info.set_vd_id(request.vd_id());
  const DravoVirtualDrive* vd = found->second->find_vd(request.vd_id());
  if (!vd)
    return operation_failure(kDescribeLog, grpc::StatusCode::NOT_FOUND,
                             dg_name + "/VD" + std::to_string(request.vd_id()) + " not found");
  info.set_uuid(vd->uuid());
  info.set_block_num(vd->block_count());
  info.set_state(static_cast<dvapi::DriveGroupState>(vd->get_state()));
  info.set_model(vd->model());
  info.set_nqn(vd->nqn());
  info.set_dev_path(vd->get_display_path(false));
  return grpc::Status::OK;
}

grpc::Status DravoService::VirtualDriveList(const dvapi::VirtualDriveListRequest& request,
                                            dvapi::VirtualDriveListReply& reply) {
  // The sets depend on the request alone, so they are built before the lock is taken; an id given
  // twice counts once.
  const std::set<int> dg_ids(request.dg_ids().begin(), request.dg_ids().end());
  const std::set<int> vd_ids(request.vd_ids().begin(), request.vd_ids().end());
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // An empty id list means no restriction rather than no match, and `all` overrides both lists.
  // With dg_ids {2} and no vd_ids, every VD of DG2 is listed.
  const bool all_dgs = request.all() || dg_ids.empty();
  const bool all_vds = request.all() || vd_ids.empty();
  // The two filters apply independently: dg_ids {0, 1} with vd_ids {2} gives DG0/VD2 and DG1/VD2,
  // as far as they exist. Ids that match nothing are passed over without an error.
  for (auto& [dg_id, dg] : inventory_.groups()) {
    if (!passes(dg_ids, all_dgs, dg_id)) continue;
    for (const auto& [vd_id, vd] : dg->vds()) {
      if (!passes(vd_ids, all_vds, vd_id)) continue;
      dvapi::VirtualDriveAbstract& entry = *reply.add_virtual_drives();
      entry.set_dg_id(dg_id);
      entry.set_vd_id(vd_id);
      entry.set_block_num(vd.block_count());
      entry.set_state(static_cast<dvapi::DriveGroupState>(vd.get_state()));
      entry.set_exported(vd.exported());
      entry.set_uuid(vd.uuid());
      entry.set_dev_path(vd.get_display_path(false));
    }
  }
  return grpc::Status::OK;
}

grpc::Status DravoService::VirtualDriveListID(const dvapi::VirtualDriveListIDRequest& request,
                                              dvapi::VirtualDriveListIDReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const auto found = inventory_.groups().find(static_cast<int>(request.dg_id()));
  // An unknown group gets OK and an empty list, the same answer as a group without VDs, whereas
  // VirtualDriveDescribe refuses it with NOT_FOUND.
  if (found == inventory_.groups().end()) return grpc::Status::OK;
  for (const auto& [vd_id, vd] : found->second->vds())
    reply.add_vd_ids(static_cast<std::uint32_t>(vd_id));
  return grpc::Status::OK;
}
