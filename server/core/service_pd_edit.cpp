// DravoService::PhysicalDriveEdit: a drive's marker, hot-spare assignment or
// locate LED. None of its refusals is logged.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/locating_restorer.h"
#include "server/core/operation_frame.h"
#include "server/base/state_names.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"

namespace {

// An unsaved change is the one failure logged.
constexpr OperationLog kEditLog{"PhysicalDriveEdit: "};

// set_marker's results beyond "unchanged".
constexpr int kBecameActive = 2;
constexpr int kBecameInactive = 3;

constexpr const char* kInvalidHotspareDg = "Invalid DG ID for hotspare: ";

// The base follows the form, as an administrator may write "0x1"; a piece
// with anything after its digits, or beyond int, is no id.
bool parse_whole_int(const std::string& piece, int& value) {
  if (piece.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(piece.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

grpc::Status not_in_valid_state(const DravoPhysicalDrive& drive) {
  return {grpc::StatusCode::FAILED_PRECONDITION, "PD" + std::to_string(drive.pd_id()) +
                                                     " not in valid state: " +
                                                     pd_state_name(drive.state())};
}

// The ids of a hot-spare edit's list that parse whole and name a group; the others are logged.
std::set<int> existing_dg_ids(const DriveGroupMap& groups, const std::string& val)
    DRAVO_REQUIRES(service_lock) {
  std::vector<std::string> pieces;
  split_string(val, ", ", pieces);
  std::set<int> dg_ids;
  for (const std::string& piece : pieces) {
    int dg_id = 0;
    if (!parse_whole_int(piece, dg_id)) {
      spdlog::warn("{}{}", kInvalidHotspareDg, piece);
    } else if (!groups.count(dg_id)) {
      spdlog::warn("{}{}", kInvalidHotspareDg, dg_id);
    } else {
      dg_ids.insert(dg_id);
    }
  }
  return dg_ids;
}

}  // namespace

grpc::Status DravoService::PhysicalDriveEdit(const dvapi::PhysicalDriveEditRequest& request,
                                             dvapi::PhysicalDriveEditReply&) {
  ServiceLock lock(service_mutex_);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request.pd_id(), request.attr(),
                request.val());
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const auto drive = find_pd(request.pd_id());
  if (!drive)
    return {grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request.pd_id()) + " not found"};
  if (request.attr() == "marker") return EditPdMarker(drive, request.val());
  if (request.attr() == "hotspare") return EditPdHotspare(drive, request.val());
  if (request.attr() == "locating") return EditPdLocating(*drive, request.val());
  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + request.attr()};
}

grpc::Status DravoService::EditPdMarker(const std::shared_ptr<DravoPhysicalDrive>& drive,
                                        const std::string& val) {
  const int marker = parse_pd_marker(val);
  if (marker == 0) return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"};
  const std::uint32_t flags = drive->flags();
  const std::int64_t rebuild_pos = drive->rebuild_pos();
  RollbackList undo;
  const int change = drive->set_marker(marker);
  if (change < 0) return not_in_valid_state(*drive);
  if (change == 0 || drive->dg_id() < 0) {
    // Nothing reaches the kernels on this path, so an unsaved marker is put back.
    undo.Push([this, drive, flags, rebuild_pos] {
      service_lock.assert_held();
      (void)drive->restore_marker(flags, rebuild_pos);
      config_update_pd(*config_, *drive);
    });
    config_update_pd(*config_, *drive);
    return CommitOrUndo(undo, kEditLog);
  }
  // A member that became active or inactive was reset or queued for release
  // and the kick follows: that marker stays, left to the worker's retry.
  // A group that was not built at start has no rewind or record to refresh;
  // the drive's own record, the commit and the kick still follow.
  const auto dg = drive_groups_.find(drive->dg_id());
  if (change == kBecameActive) {
    if (dg != drive_groups_.end() && dg->second->state() == dvapi::DGS_RESYNC) {
      dg->second->set_sync_pos(0);
      dg->second->pin_sync();
    }
    if (drive->reset() == 0) pds_to_init_.push_back(drive);
    if (dg != drive_groups_.end()) config_update_dg(*config_, *dg->second);
  } else if (change == kBecameInactive) {
    pds_to_release_.push_back(drive);
  }
  config_update_pd(*config_, *drive);
  const bool saved = Commit();
  KickGpuThread(false);
  return commit_answer(saved, kEditLog);
}

grpc::Status DravoService::EditPdHotspare(const std::shared_ptr<DravoPhysicalDrive>& drive,
                                          const std::string& val) {
  const bool spare = (drive->flags() & dvapi::PDF_HOTSPARE) != 0;
  const bool allowed = spare ? drive->state() != dvapi::PDS_UNCONFIGURED_BAD || val == "none"
                             : drive->state() == dvapi::PDS_UNCONFIGURED_GOOD;
  if (!allowed) return not_in_valid_state(*drive);
  // The groups the drive is to stand by for: none for "none", -1 for all.
  std::set<int> dg_ids;
  if (val == "global") {
    dg_ids = {-1};
  } else if (val != "none") {
    dg_ids = existing_dg_ids(drive_groups_, val);
    // An edit that names no group would leave the drive flagged with nothing to stand by for.
    if (dg_ids.empty())
      return {grpc::StatusCode::INVALID_ARGUMENT, std::string(kInvalidHotspareDg) + val};
  }
  std::set<int> served;
  const bool was_spare = hotspare_manager_.get_dgs(drive->guid(), served) == 0;
  RollbackList undo;
  undo.Push([this, drive, was_spare, served] {
    service_lock.assert_held();
    hotspare_manager_.remove_pd(drive->guid());
    if (was_spare) hotspare_manager_.add(drive, served);
    hotspare_manager_.save();
  });
  hotspare_manager_.remove_pd(drive->guid());
  if (!dg_ids.empty()) hotspare_manager_.add(drive, dg_ids);
  hotspare_manager_.save();
  return CommitOrUndo(undo, kEditLog);
}

grpc::Status DravoService::EditPdLocating(DravoPhysicalDrive& drive, const std::string& val) {
  RollbackList undo;
  // The LED record is taken before the flag changes.
  const PdLedInfo led_info = drive.GetLedInfo();
  if (val == "start") {
    undo.Push(locating_restorer(*led_manager_, *config_, drive));
    spdlog::info("PD{}: Start locating", drive.pd_id());
    led_manager_->set_locate_pattern(led_info);
    drive.set_flags(drive.flags() | dvapi::PDF_LOCATING);
  } else if (val == "stop") {
    undo.Push(locating_restorer(*led_manager_, *config_, drive));
    spdlog::info("PD{}: Stop locating", drive.pd_id());
    led_manager_->set_state_pattern(led_info);
    drive.set_flags(drive.flags() & ~static_cast<std::uint32_t>(dvapi::PDF_LOCATING));
  } else {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val};
  }
  config_update_pd(*config_, drive);
  return CommitOrUndo(undo, kEditLog);
}
