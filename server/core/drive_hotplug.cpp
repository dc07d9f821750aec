// A configured drive that went missing comes back, or one that is gone is
// taken out. The caller holds the service lock and kicks the GPU thread when
// the answer is true.
#include "server/core/drive_hotplug.h"

#include <string>

#include <spdlog/spdlog.h>

#include "server/store/sed_key_store.h"
#include "server/base/state_names.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/core/config_commit.h"
#include "server/core/gpu_thread.h"
#include "server/store/event_db.h"

void DriveHotplug::log_pd_event(int code, const DravoPhysicalDrive& drive) {
  events_->log_event(code, {{"pd_id", std::to_string(drive.pd_id())}});
}

bool DriveHotplug::drive_added(const std::string& guid, bool from_driver_event) {
  spdlog::debug("{}", "DravoService::handle_pd_added");
  const auto found = inventory_.drives().find(guid);
  if (found == inventory_.drives().end()) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    unbind_nqn(guid);
    return false;
  }
  const std::shared_ptr<DravoPhysicalDrive> drive = found->second;
  const int pd_id = drive->pd_id();
  bool restart = false;
  if (drive->state() != dvapi::PDS_MISSING) {
    if (from_driver_event) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", pd_id, pd_state_name(drive->state()));
      return false;
    }
    // A disk that arrives while its drive is present was pulled and put back
    // faster than its removal was seen.
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd_id);
    if (const int rc = drive->hot_remove(); rc < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", pd_id, rc);
      return false;
    }
    spdlog::info("PD{} hot-removed", pd_id);
    inventory_.RecordPd(*drive);
    commit_.Commit();
    if (drive->dg_id() >= 0) {
      gpu_.ScheduleRelease(drive);
      restart = true;
    }
  }
  // A key corrected while the drive was away is the one it is unlocked with.
  drive->set_sed_key(config_get_sed_key(inventory_.config(), drive->guid(), 0));
  if (const int rc = drive->hot_plug(); rc < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", pd_id, rc);
    return restart;
  }
  log_pd_event(kEventPdHotPlugged, *drive);
  // A group id that names no built group counts as no group: nothing is added to the map.
  const auto dg = drive->dg_id() < 0 ? inventory_.groups().end() : inventory_.groups().find(drive->dg_id());
  if (dg == inventory_.groups().end()) {
    inventory_.RecordPd(*drive);
    commit_.Commit();
    return restart;
  }
  if (dg->second->state() == dvapi::DGS_RESYNC) {
    dg->second->set_sync_pos(0);
    dg->second->pin_sync();
  }
  gpu_.ScheduleReset(drive);
  inventory_.RecordDg(*dg->second);
  commit_.Commit();
  return true;
}

bool DriveHotplug::drive_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "DravoService::handle_pd_removed", guid);
  const auto found = inventory_.drives().find(guid);
  if (found == inventory_.drives().end()) return false;
  const std::shared_ptr<DravoPhysicalDrive> drive = found->second;
  if (drive->state() == dvapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", drive->pd_id());
    return false;
  }
  if (const int rc = drive->hot_remove(); rc < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", drive->pd_id(), rc);
    return false;
  }
  log_pd_event(kEventPdHotRemoved, *drive);
  inventory_.RecordPd(*drive);
  commit_.Commit();
  if (drive->dg_id() < 0) return false;
  gpu_.ScheduleRelease(drive);
  return true;
}
