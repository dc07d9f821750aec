/*
 * Initialises a block-device NVMe drive from the host's disk list. init_drive follows the WWID to
 * a subsystem NQN, the NQN to a controller and the namespace id to a namespace, then sets geometry
 * and registers the disk, in that order. A break in that chain leaves through fail_init with
 * -ENOENT. hot_plug reruns the whole of it for a drive that has arrived.
 */
#include "server/drive/nvme_fabric_drive.h"

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/nvme/nvme_identify_data.h"
#include "server/hw/nvme/nvme_path_commands.h"
#include <cerrno>
#include "platform/error_codes.h"

NVMeFabricDrive::~NVMeFabricDrive() {
  unregister_disk();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

int NVMeFabricDrive::init_drive(int how) {
  clear_geometry();
  DiskInventory inventory;
  if (const int rc = list_disks(inventory); rc < 0) return fail_init(rc);
  // An unknown namespace is -2, so that a drive still missing is never reported plugged.
  const auto ns_ref = inventory.namespaces_by_wwid.find(guid_);
  if (ns_ref == inventory.namespaces_by_wwid.end()) return fail_init(-ENOENT);
  const auto controller = inventory.controllers.find(ns_ref->second.nqn);
  if (controller == inventory.controllers.end()) return fail_init(-ENOENT);
  const auto ns = controller->second.namespaces.find(ns_ref->second.nsid);
  if (ns == controller->second.namespaces.end()) return fail_init(-ENOENT);
  dev_path_ = ns->second.dev_path;
  nsid_ = ns->second.nsid;
  model_ = controller->second.model;
  spdlog::debug("blk dev: {}", dev_path_);

  if (set_geometry(ns->second.size_bytes) < 0) return fail_init(-EINVAL);
  if (const int rc = register_disk(); rc < 0) return fail_init(rc);
  // The state changes after registration has succeeded, so a failed init_drive does not pass
  // through here.
  update_state(how);
  // Fills the capability word before set_vwc, as the write-cache setter refuses a drive whose word
  // lacks that capability. Neither result fails the initialisation.
  nvme_identify_by_devpath(dev_path_, features_);
  if (flags_ & dvapi::PDF_VWC_OFF) set_vwc(0);
  return 0;
}

int NVMeFabricDrive::dealloc_all() { return nvme_dealloc_by_devpath(dev_path_); }

int NVMeFabricDrive::hot_plug() {
  const int rc = init_drive(1);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_name(state_));
  return 0;
}
