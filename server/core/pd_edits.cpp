#include "server/core/pd_edits.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/core/drive_validation.h"
#include "server/core/locating_restorer.h"
#include "server/core/operation_frame.h"
#include "server/core/config_commit.h"
#include "server/core/gpu_thread.h"
#include "server/led/led_manager.h"
#include "proto/printable_text.h"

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
      spdlog::warn("{}{}", kInvalidHotspareDg, dvapi::LoggedText(piece));
    } else if (!groups.count(dg_id)) {
      spdlog::warn("{}{}", kInvalidHotspareDg, dg_id);
    } else {
      dg_ids.insert(dg_id);
    }
  }
  return dg_ids;
}

// A marker that may bring a member back refuses a drive shorter than its
// group's share before anything changes: its copies would land in member data.
grpc::Status check_returning_member(const DriveGroupMap& groups, const DravoPhysicalDrive& drive,
                                    int marker) DRAVO_REQUIRES(service_lock) {
  if ((marker != dvapi::PDM_ONLINE && marker != dvapi::PDM_GOOD) || pd_state_is_active(drive.state()))
    return grpc::Status::OK;
  const auto dg = groups.find(drive.dg_id());
  if (dg == groups.end()) return grpc::Status::OK;
  const std::string reason =
      CheckMemberSize("PD" + std::to_string(drive.pd_id()), drive.sects(), dg->second->member_sectors());
  if (reason.empty()) return grpc::Status::OK;
  return {grpc::StatusCode::FAILED_PRECONDITION, reason};
}

}  // namespace

grpc::Status PdEdits::Marker(const std::shared_ptr<DravoPhysicalDrive>& drive,
                             const std::string& val) {
  const int marker = parse_pd_marker(val);
  if (marker == 0) return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"};
  if (grpc::Status refusal = check_returning_member(inventory_.groups(), *drive, marker); !refusal.ok())
    return refusal;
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
      inventory_.RecordPd(*drive);
    });
    inventory_.RecordPd(*drive);
    return commit_.CommitOrUndo(undo, kEditLog);
  }
  // A member that became active or inactive was reset or queued for release
  // and the kick follows: that marker stays, left to the worker's retry.
  // A group that was not built at start has no rewind or record to refresh;
  // the drive's own record, the commit and the kick still follow.
  const auto dg = inventory_.groups().find(drive->dg_id());
  if (change == kBecameActive) {
    if (dg != inventory_.groups().end() && dg->second->state() == dvapi::DGS_RESYNC) {
      dg->second->set_sync_pos(0);
      dg->second->pin_sync();
    }
    if (drive->reset() == 0) gpu_.ScheduleReset(drive);
    if (dg != inventory_.groups().end()) inventory_.RecordDg(*dg->second);
  } else if (change == kBecameInactive) {
    gpu_.ScheduleRelease(drive);
  }
  inventory_.RecordPd(*drive);
  const bool saved = commit_.Commit();
  gpu_.Kick(false);
  return commit_answer(saved, kEditLog);
}

grpc::Status PdEdits::Hotspare(const std::shared_ptr<DravoPhysicalDrive>& drive,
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
    dg_ids = existing_dg_ids(inventory_.groups(), val);
    // An edit that names no group would leave the drive flagged with nothing to stand by for.
    if (dg_ids.empty())
      return {grpc::StatusCode::INVALID_ARGUMENT, std::string(kInvalidHotspareDg) + val};
  }
  std::set<int> served;
  const bool was_spare = inventory_.hotspares().get_dgs(drive->guid(), served) == 0;
  RollbackList undo;
  undo.Push([this, drive, was_spare, served] {
    service_lock.assert_held();
    if (was_spare)
      inventory_.AssignSpare(drive, served);
    else
      inventory_.DropSpare(drive->guid());
  });
  if (dg_ids.empty())
    inventory_.DropSpare(drive->guid());
  else
    inventory_.AssignSpare(drive, dg_ids);
  return commit_.CommitOrUndo(undo, kEditLog);
}

grpc::Status PdEdits::Locating(DravoPhysicalDrive& drive, const std::string& val) {
  RollbackList undo;
  // The LED record is taken before the flag changes.
  const PdLedInfo led_info = drive.GetLedInfo();
  if (val == "start") {
    undo.Push(locating_restorer(leds_, inventory_, drive));
    spdlog::info("PD{}: Start locating", drive.pd_id());
    leds_.set_locate_pattern(led_info);
    drive.set_flags(drive.flags() | dvapi::PDF_LOCATING);
  } else if (val == "stop") {
    undo.Push(locating_restorer(leds_, inventory_, drive));
    spdlog::info("PD{}: Stop locating", drive.pd_id());
    leds_.set_state_pattern(led_info);
    drive.set_flags(drive.flags() & ~static_cast<std::uint32_t>(dvapi::PDF_LOCATING));
  } else {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val};
  }
  inventory_.RecordPd(drive);
  return commit_.CommitOrUndo(undo, kEditLog);
}
