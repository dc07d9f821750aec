/*
 * Each edit checks its input first, then queues an undo step holding the old state, changes the
 * live objects, records them in the inventory and commits. Refusals return before anything is
 * touched, so only a failed commit has something to put back. The speed and failed-state edits
 * relaunch the kernels after a successful commit, whereas locating ends at the commit because it
 * changes only LEDs and member flags.
 */
#include "server/core/dg_edits.h"

#include <cstdint>

#include <spdlog/spdlog.h>

#include "server/core/locating_restorer.h"
#include "server/core/operation_frame.h"
#include "server/core/config_commit.h"
#include "server/core/gpu_thread.h"
#include "server/led/led_manager.h"

namespace {

constexpr OperationLog kEditLog{"DriveGroupEdit: ", spdlog::level::warn};
// The speed refusals carry their prefix in the returned text too.
constexpr OperationLog kEditWholeTextLog{"", spdlog::level::warn};
// Level off: these refusals reach the caller in the returned status without a log line.
constexpr OperationLog kNotLogged{"", spdlog::level::off};

// RebuildSpeed of a lowered speed name, or 0 for none.
int parse_rebuild_speed(const std::string& value) {
  if (value == "low") return dvapi::RBS_LOW;
  if (value == "normal") return dvapi::RBS_NORMAL;
  if (value == "high") return dvapi::RBS_HIGH;
  return 0;
}

}  // namespace

grpc::Status DgEdits::RebuildSpeed(DravoDriveGroup& dg, const std::string& value) {
  const int speed = parse_rebuild_speed(value);
  if (speed == 0)
    return operation_failure(kEditWholeTextLog, grpc::StatusCode::INVALID_ARGUMENT,
                             "DriveGroupEdit: invalid speed value: " + value);
  if (speed == dg.rebuild_speed())
    return operation_failure(kEditWholeTextLog, grpc::StatusCode::FAILED_PRECONDITION,
                             "DriveGroupEdit: rebuild_speed is already " + value);
  RollbackList undo;
  // `before` is captured here, ahead of the setter below; pushed any later, it would hold the new
  // speed and the undo would change nothing.
  undo.Push([this, &dg, before = dg.rebuild_speed()] {
    // The thread-safety analysis does not carry the caller's lock into a lambda body, so the
    // assertion states it again.
    service_lock.assert_held();
    (void)dg.set_rebuild_speed(before);
    inventory_.RecordDg(dg);
  });
  // The setter's result decides whether a relaunch is needed; the undo can drop it because no kick
  // has happened by then.
  const bool refresh = dg.set_rebuild_speed(speed);
  inventory_.RecordDg(dg);
  if (grpc::Status unsaved = commit_.CommitOrUndo(undo, kEditLog); !unsaved.ok()) return unsaved;
  // The kernels pick the speed up from the group's record at the relaunch,
  // once it is saved: an unsaved speed was put back.
  if (refresh) gpu_.Kick(false);
  spdlog::info("DG{}: rebuild speed changed to {}", dg.dg_id(), value);
  return grpc::Status::OK;
}

grpc::Status DgEdits::Locating(DravoDriveGroup& dg, const std::string& value) {
  const bool start = value == "start";
  if (!start && value != "stop")
    return operation_failure(kNotLogged, grpc::StatusCode::INVALID_ARGUMENT,
                             "Unknown value: " + value);
  if (start)
    spdlog::info("DG{}: Start locating", dg.dg_id());
  else
    spdlog::info("DG{}: Stop locating", dg.dg_id());
  RollbackList undo;
  for (const auto& member : dg.members()) {
    // One undo step per member, queued before its LED and flag change, so a failed save covers the
    // whole group.
    undo.Push(locating_restorer(leds_, inventory_, *member));
    if (start) {
      leds_.set_locate_pattern(member->GetLedInfo());
      member->set_flags(member->flags() | dvapi::PDF_LOCATING);
    } else {
      leds_.set_state_pattern(member->GetLedInfo());
      member->set_flags(member->flags() & ~static_cast<std::uint32_t>(dvapi::PDF_LOCATING));
    }
    inventory_.RecordPd(*member);
  }
  return commit_.CommitOrUndo(undo, kEditLog);
}

// Two ways out of the failed (inconsistent) state, each reaching the group's
// state at the kick.
grpc::Status DgEdits::FailedGroupFlags(DravoDriveGroup& dg, const std::string& attr,
                                       const std::string& value) {
  const std::string name = "DG" + std::to_string(dg.dg_id());
  const bool rescue = attr == "rescue_mode";
  if (rescue && value != "on")
    return operation_failure(kNotLogged, grpc::StatusCode::INVALID_ARGUMENT,
                             "Invalid value: " + value);
  // Any attribute other than "rescue_mode" lands here, and a value other than "forced_online"
  // succeeds without a change or a commit.
  if (!rescue && value != "forced_online") return grpc::Status::OK;
  if ((dg.flags() & dvapi::DGF_INCONSISTENT) == 0)
    return operation_failure(kNotLogged, grpc::StatusCode::FAILED_PRECONDITION,
                             name + " is not in failed state");
  if (rescue && (dg.flags() & dvapi::DGF_RESCUE) != 0)
    return operation_failure(kNotLogged, grpc::StatusCode::FAILED_PRECONDITION,
                             name + " is already in rescue mode");
  RollbackList undo;
  undo.Push([this, &dg, before = dg.flags()] {
    service_lock.assert_held();
    dg.set_flags(before);
    inventory_.RecordDg(dg);
  });
  // Rescue adds its flag and keeps the inconsistent one, so a rescued group can still be forced
  // online later. Forcing online clears only the inconsistent flag, after which the check above
  // refuses both edits.
  if (rescue)
    dg.set_flags(dg.flags() | dvapi::DGF_RESCUE);
  else
    dg.set_flags(dg.flags() & ~static_cast<std::uint32_t>(dvapi::DGF_INCONSISTENT));
  inventory_.RecordDg(dg);
  // The kernels see the flags at the kick; an unsaved change was put back.
  if (grpc::Status unsaved = commit_.CommitOrUndo(undo, kEditLog); !unsaved.ok()) return unsaved;
  gpu_.Kick(false);
  return grpc::Status::OK;
}
