// The state derivation of every drive kind and the operations that change its inputs.
#include "server/drive/physical_drive.h"

#include <cassert>
#include <functional>

#include <spdlog/spdlog.h>

#include "server/gpu/abi/ipc_page.h"
#include "server/base/state_names.h"
#include "server/base/resource_update_notifier.h"
#include "server/store/event_catalogue.h"
#include "server/store/event_db.h"
#include <cerrno>

namespace {

constexpr std::uint32_t flag(dvapi::PhysicalDriveFlag bit) { return static_cast<std::uint32_t>(bit); }

// First match wins: a disabled drive is offline whatever else its flags say.
int state_from_flags(std::uint32_t flags) {
  const bool used = flags & flag(dvapi::PDF_USED);
  const bool error = flags & flag(dvapi::PDF_ERROR);
  if (flags & flag(dvapi::PDF_DISABLED)) return dvapi::PDS_OFFLINE;
  if (used && error) return dvapi::PDS_FAILED;
  if (used && (flags & flag(dvapi::PDF_DEGRADED))) return dvapi::PDS_REBUILD;
  if (used) return dvapi::PDS_ONLINE;
  if (error) return dvapi::PDS_UNCONFIGURED_BAD;
  return dvapi::PDS_UNCONFIGURED_GOOD;
}

// Called only for two different states, so 1 means a change that left the drive on the same side
// of active, for example from one inactive state to another.
int change_result(int old_state, int new_state) {
  const bool was_active = pd_state_is_active(old_state);
  const bool is_active = pd_state_is_active(new_state);
  if (was_active == is_active) return 1;
  return is_active ? 2 : 3;
}

// The log lines of disable and reset, which follow one pattern.
struct GuardedCallTexts {
  // The texts reach the logger as runtime format strings, so their placeholders must fit the
  // arguments by hand: the drive id for `starting` and `done`, the id and the error code for
  // `failed`, none for `missing`.
  const char* starting;
  const char* missing;
  const char* failed;
  const char* done;
};
constexpr GuardedCallTexts kDisableTexts{"Disabling PD{}", "Cannot disable missing PD",
                                         "Failed to disable PD{}: {}", "Disable PD{} done"};
constexpr GuardedCallTexts kResetTexts{"Resetting PD{}", "Cannot reset missing PD",
                                       "Failed to reset PD{}: {}", "Reset PD{} done"};

// Runs a device operation of a present drive, again while it answers busy (three
// calls in all); a drive whose operation fails is hot-removed.
int guarded_device_call(DravoPhysicalDrive& pd, const GuardedCallTexts& texts,
                        const std::function<int()>& operation) DRAVO_REQUIRES(service_lock) {
  spdlog::debug(fmt::runtime(texts.starting), pd.pd_id());
  if (pd.state() == dvapi::PDS_MISSING) {
    spdlog::debug(texts.missing);
    return 0;
  }
  int rc = operation();
  // Only -EBUSY is tried again, at once and without a pause. Any other answer ends the loop, and a
  // third -EBUSY falls through to the failure branch.
  for (int call = 1; rc == -EBUSY && call < 3; ++call) rc = operation();
  if (rc < 0) {
    spdlog::error(fmt::runtime(texts.failed), pd.pd_id(), rc);
    (void)pd.hot_remove();  // the operation's failure is the answer
    return rc;
  }
  // The cache stays as it is when the drive refuses; the device call succeeded.
  if (pd.flags() & flag(dvapi::PDF_VWC_OFF)) (void)pd.set_vwc(0);
  spdlog::debug(fmt::runtime(texts.done), pd.pd_id());
  return 0;
}

}  // namespace

void DravoPhysicalDrive::log_state_event(int old_state) const {
  // The event code comes from state_, so the new state must be stored before this call; the old
  // one survives only in the argument.
  if (!events_) return;
  events_->log_event(static_cast<std::uint64_t>(pd_state_to_event_code(state_)),
                     {{"pd_id", std::to_string(pd_id_)}, {"st_old", pd_state_name(old_state)}});
}

bool DravoPhysicalDrive::take_driver_slot(std::uint32_t slot) {
  if (slot >= static_cast<std::uint32_t>(kIpcDriveInstances)) {
    spdlog::error("PD{}: driver slot {} beyond the control page's {} drives", pd_id_, slot,
                  kIpcDriveInstances);
    // With -1 the drive has no entry in the control page, and the methods here that write to the
    // page skip it.
    pd_slot_ = -1;
    return false;
  }
  pd_slot_ = static_cast<int>(slot);
  return true;
}

int DravoPhysicalDrive::update_state(int how) {
  const int old_state = state_;
  // Missing is sticky: with how 0 a missing drive stays missing whatever its flags say. Only how 1
  // lifts it, by storing a placeholder that the next line replaces with the state derived from the
  // flags.
  if (how == -1) state_ = dvapi::PDS_MISSING;
  if (how == 1) state_ = 0;
  if (state_ != dvapi::PDS_MISSING) state_ = state_from_flags(flags_);

  if (pd_slot_ >= 0) {
    assert(pd_slot_ < kIpcDriveInstances);  // take_driver_slot refuses the others
    // Written on every call, even when the state stays the same, because callers change
    // rebuild_pos_ and rely on this call to publish it.
    ipc_->pd_slot_state[pd_slot_] = state_;
    ipc_->rebuild_pos[pd_slot_] = rebuild_pos_;
  }
  int result = 0;
  if (state_ != old_state) {
    result = change_result(old_state, state_);
    // The LED and the event follow real transitions only, while the notifier below is told on
    // every call.
    update_led();
    log_state_event(old_state);
  }
  if (state_ == dvapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  if (notifier_) notifier_->NotifyResourceChange({dvapi::DRAVO_PD});
  return result;
}

int DravoPhysicalDrive::join_dg(int dg_id, bool rebuild) {
  dg_id_ = dg_id;
  flags_ |= flag(dvapi::PDF_USED);
  // Without `rebuild` a DEGRADED flag set earlier is kept, so the drive can still come out as
  // REBUILD, at its old position.
  if (rebuild) {
    rebuild_pos_ = 0;
    flags_ |= flag(dvapi::PDF_DEGRADED);
  }
  return update_state(0);
}

// ERROR and DISABLED outlive the membership: a FAILED drive that leaves becomes UNCONFIGURED_BAD,
// not good.
int DravoPhysicalDrive::leave_dg() {
  flags_ &= ~(flag(dvapi::PDF_USED) | flag(dvapi::PDF_DEGRADED));
  dg_id_ = -1;
  rebuild_pos_ = 0;
  return update_state(0);
}

// A refused marker changes nothing. An accepted one returns update_state's result, 0 or more, so a
// negative value is a refusal.
int DravoPhysicalDrive::set_marker(int marker) {
  switch (marker) {
    case dvapi::PDM_OFFLINE:
      if (flags_ & flag(dvapi::PDF_DISABLED)) return -EPERM;
      rebuild_pos_ = 0;
      flags_ |= flag(dvapi::PDF_DISABLED);
      break;
    case dvapi::PDM_ONLINE:
      if (!(flags_ & flag(dvapi::PDF_DISABLED))) return -EPERM;
      flags_ &= ~flag(dvapi::PDF_DISABLED);
      break;
    case dvapi::PDM_BAD:
      if (flags_ & flag(dvapi::PDF_ERROR)) return -EPERM;
      // Has to be noted before the drive fails: when PDM_GOOD later clears ERROR, USED and
      // DEGRADED remain, and the drive comes back as REBUILD from position 0 instead of ONLINE.
      if (state_ == dvapi::PDS_ONLINE) flags_ |= flag(dvapi::PDF_DEGRADED);
      rebuild_pos_ = 0;
      flags_ |= flag(dvapi::PDF_ERROR);
      break;
    case dvapi::PDM_GOOD:
      if (!(flags_ & flag(dvapi::PDF_ERROR))) return -EPERM;
      flags_ &= ~flag(dvapi::PDF_ERROR);
      break;
    default:
      return -ENOENT;
  }
  return update_state(0);
}

// The opposite marker would not undo an edit, since PDM_BAD may also set DEGRADED and zero the
// position; hence both old values are put back.
int DravoPhysicalDrive::restore_marker(std::uint32_t flags, std::int64_t rebuild_pos) {
  flags_ = flags;
  rebuild_pos_ = rebuild_pos;
  return update_state(0);
}

int DravoPhysicalDrive::finish_rebuild() {
  rebuild_pos_ = -1;
  // Stored ahead of update_state, which writes the state before the position and would otherwise
  // put the new state beside the old position.
  if (pd_slot_ >= 0) ipc_->rebuild_pos[pd_slot_] = rebuild_pos_;
  flags_ &= ~flag(dvapi::PDF_DEGRADED);
  return update_state(0);
}

void DravoPhysicalDrive::update_rebuild_progress(std::int64_t position) {
  // A report that arrives after finish_rebuild is dropped here, so it cannot overwrite the -1.
  if (state_ != dvapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_name(state_));
    return;
  }
  rebuild_pos_ = position;
  if (pd_slot_ >= 0) ipc_->rebuild_pos[pd_slot_] = rebuild_pos_;
  if (notifier_) notifier_->NotifyResourceChange({dvapi::DRAVO_PD});
}

// Changes only the flag and the position; state_ and the control page follow at the next
// update_state.
bool DravoPhysicalDrive::mark_degraded_unless_active() {
  if (pd_state_is_active(state_)) return true;
  flags_ |= flag(dvapi::PDF_DEGRADED);
  rebuild_pos_ = 0;
  return false;
}

int DravoPhysicalDrive::disable() {
  return guarded_device_call(*this, kDisableTexts, [this] { return disable_device(); });
}

int DravoPhysicalDrive::reset() {
  return guarded_device_call(*this, kResetTexts, [this] { return reset_device(); });
}
