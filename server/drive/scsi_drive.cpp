/*
 * Brings a SCSI disk into service: its WWID is resolved to a device path, identity, size and
 * registration follow, and only then is the state updated. Hot-plugging reruns those steps, and
 * destruction unregisters the disk and releases its LED.
 */
#include "server/drive/scsi_drive.h"

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_lookup.h"
#include "server/led/led_manager.h"
#include <cerrno>

SCSIDrive::~SCSIDrive() {
  unregister_disk();
  led_->release_drive(GetLedInfo());
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

int SCSIDrive::init_drive(int how) {
  std::string wwid;
  std::uint64_t bytes = 0;
  // The identity query reads the path the lookup has just stored, so the order is fixed.
  if (get_devpath_by_wwid(guid_, dev_path_) < 0 ||
      get_disk_identity(dev_path_, wwid, model_, bytes, media_) < 0)
    return fail_init(-EINVAL);
  if (set_geometry(bytes) < 0) return fail_init(-EINVAL);
  if (register_disk() < 0) return fail_init(-EINVAL);
  update_state(how);
  return 0;
}

int SCSIDrive::hot_plug() {
  const int rc = init_drive(1);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_name(state_));
  return 0;
}
