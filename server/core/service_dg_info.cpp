// DravoService::DriveGroupDescribe, ListDG, DriveGroupListID and
// DriveGroupEdit: what the drive groups report of themselves, and the few
// attributes an operator may change.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/base/state_names.h"

namespace {

constexpr OperationLog kDescribeLog{"DriveGroupDescribe: ", spdlog::level::warn};
constexpr OperationLog kListLog{"ListDG: ", spdlog::level::warn};
constexpr OperationLog kEditLog{"DriveGroupEdit: ", spdlog::level::warn};
// For refusals that go to the caller without a log line.
constexpr OperationLog kNotLogged{"", spdlog::level::off};

std::string not_found(int dg_id) { return "DG" + std::to_string(dg_id) + " not found"; }

// True when at least one bit of `flag` is set in the group's flags.
bool has_flag(const DravoDriveGroup& dg, std::uint32_t flag) { return (dg.flags() & flag) != 0; }

// The fields DriveGroupInfo and DriveGroupAbstract share, from the group, the
// control page and the check manager.
template <class Info>
void fill_common(Info& info, DravoDriveGroup& dg, const IPCPage& page, const CCManager& cc)
    DRAVO_REQUIRES(service_lock) {
  // The id also indexes the control page's slots below, so it must be a valid slot number. It is
  // not written to `info`: each caller sets dg_id itself.
  const int dg_id = dg.dg_id();
  info.set_uuid(dg.uuid());
  info.set_mode(static_cast<dvapi::DriveGroupMode>(dg.mode()));
  info.set_state(static_cast<dvapi::DriveGroupState>(dg.state()));
  info.set_block_num(dg.total_blocks());
  info.set_free_block_num(dg.free_blocks());
  info.set_used_block_num(dg.used_blocks());
  // Appends, so `info` has to arrive without member ids; both callers pass a newly made message.
  for (const auto& member : dg.members()) info.add_pd_ids(member->pd_id());
  info.set_vd_num(static_cast<std::int32_t>(dg.vds().size()));
  info.set_sync_cur_pos(static_cast<std::uint64_t>(dg.sync_pos()));
  info.set_sync_end_pos(dg.sync_sectors());
  // One value for the whole page, not for this group: in a list, each entry carries the id the
  // page held when that entry was filled.
  info.set_rebuilding_dg_id(ipc_load(page.progress_dg));
  // A policy other than 0 in the group's slot counts as a running check; the error flag comes from
  // the check manager instead.
  info.set_cc_running(ipc_load(page.current_dg_slots[dg_id].cc_policy) != 0);
  info.set_cc_error(cc.has_dg_cc_error(static_cast<std::uint32_t>(dg_id)));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be. "HIGH" becomes "high".
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Looks the group up under the lock and fills the shared fields first, then adds what the list
// leaves out: the rebuild speed by name and the rescue and read-only flags.
grpc::Status DravoService::DriveGroupDescribe(const dvapi::DriveGroupDescribeRequest& request,
                                              dvapi::DriveGroupDescribeReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const auto found = inventory_.groups().find(request.dg_id());
  if (found == inventory_.groups().end())
    return operation_failure(kDescribeLog, grpc::StatusCode::NOT_FOUND, not_found(request.dg_id()));

  // A reference into the inventory's group, used only while the lock is held.
  DravoDriveGroup& dg = *found->second;
  dvapi::DriveGroupInfo& info = *reply.mutable_drive_group();
  info.set_dg_id(request.dg_id());
  fill_common(info, dg, *platform_.ipc_page, *platform_.cc_manager);
  (*info.mutable_attrs())["rebuild_speed"] = rebuild_speed_name(dg.rebuild_speed());
  info.set_is_rescue_mode_enabled(has_flag(dg, dvapi::DGF_RESCUE));
  info.set_is_readonly_mode_enabled(has_flag(dg, dvapi::DGF_READONLY));
  return grpc::Status::OK;
}

// Answers with the requested groups, or with all of them when `all` is set, in which case the ids
// are ignored. Without `all`, an empty id list gives an empty reply and OK.
grpc::Status DravoService::ListDG(const dvapi::DriveGroupListRequest& request,
                                  dvapi::DriveGroupListReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // The set drops repeats: ids 2, 0, 2 give two entries, and they follow the group map's order,
  // not the request's.
  const std::set<int> wanted(request.dg_ids().begin(), request.dg_ids().end());
  if (!request.all()) {
    // Every id is checked before the reply gets its first entry, so one unknown id refuses the
    // whole request and leaves no partial list.
    for (const int dg_id : request.dg_ids())
      if (inventory_.groups().count(dg_id) == 0)
        return operation_failure(kListLog, grpc::StatusCode::NOT_FOUND, not_found(dg_id));
  }
  for (auto& [dg_id, dg] : inventory_.groups()) {
    if (!request.all() && wanted.count(dg_id) == 0) continue;
    dvapi::DriveGroupAbstract& abstract = *reply.add_drive_groups();
    abstract.set_dg_id(dg_id);
    fill_common(abstract, *dg, *platform_.ipc_page, *platform_.cc_manager);
  }
  return grpc::Status::OK;
}

// Ids alone, without touching the control page or the check manager; no groups means an empty
// reply and OK.
grpc::Status DravoService::DriveGroupListID(const dvapi::DriveGroupListIDRequest&,
                                            dvapi::DriveGroupListIDReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  for (const auto& [dg_id, dg] : inventory_.groups()) reply.add_dg_ids(static_cast<std::uint32_t>(dg_id));
  return grpc::Status::OK;
}

// Finds the group, then picks the edit step by attribute name; the step's status is the answer.
// The lock is held until the step returns, as it works on the group by reference. An unknown group
// is refused before the attribute is looked at.
grpc::Status DravoService::DriveGroupEdit(const dvapi::DriveGroupEditRequest& request,
                                          dvapi::DriveGroupEditReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const auto found = inventory_.groups().find(request.dg_id());
  if (found == inventory_.groups().end())
    return operation_failure(kEditLog, grpc::StatusCode::NOT_FOUND, not_found(request.dg_id()));

  DravoDriveGroup& dg = *found->second;
  const std::string& attr = request.attr();
  // Only this value is lower-cased, so "Fast" reaches the step as "fast"; the other attributes
  // pass their value on unchanged. Attribute names themselves must match exactly, case included.
  if (attr == "rebuild_speed") return steps_->dg_edits.RebuildSpeed(dg, lowered(request.val()));
  if (attr == "locating") return steps_->dg_edits.Locating(dg, request.val());
  // Both attributes share one step, which is given the name to tell them apart.
  if (attr == "rescue_mode" || attr == "marker")
    return steps_->dg_edits.FailedGroupFlags(dg, attr, request.val());
  return operation_failure(kNotLogged, grpc::StatusCode::INVALID_ARGUMENT,
                           "Unknown attribute: " + attr);
}
