// The factory of drive objects and the resolver from a GUID to a drive kind.
#include <spdlog/spdlog.h>

#include "server/drive/block_device_drive.h"
#include "server/drive/fake_drive.h"
#include "server/drive/nvme_fabric_drive.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/drive/scsi_drive.h"
#include "server/base/state_names.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/disk_lookup.h"
#include <cerrno>

namespace {

// Builds the drive and runs its first initialisation. A failed one still returns the object, so
// the caller gets a missing drive and not null, and the "created" line is logged only for a drive
// that came up.
template <typename Kind>
std::shared_ptr<DravoPhysicalDrive> create_block_kind(DravoHandlePtr driver,
                                                      std::shared_ptr<DMASpace> dma,
                                                      std::shared_ptr<GPUDevice> gpu,
                                                      std::shared_ptr<DravoLedManager> led,
                                                      IPCPage* ipc,
                                                      const dvapi::PhysicalDriveConfig& config,
                                                      const DriveServices& services)
    DRAVO_REQUIRES(service_lock) {
  auto drive = std::make_shared<Kind>(std::move(driver), std::move(dma), std::move(gpu),
                                      std::move(led), ipc, config, services);
  if (drive->init_drive(0) != 0) return drive;  // missing; hot_plug may bring it back
  if (config.pd_type() == dvapi::PDT_GENERIC_BLK)
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", drive->pd_id(),
                 drive->guid(), pd_state_name(drive->state()), drive->queue_count(),
                 drive->queue_len(), drive->sects());
  else
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", drive->pd_id(), drive->guid(),
                 pd_state_name(drive->state()), drive->queue_count(), drive->queue_len());
  return drive;
}

// The kind of the controller that serves the namespace: PCIe or fabric.
int controller_kind(const NvmeCtrlInfo& controller) {
  return controller.is_not_pcie() ? dvapi::PDT_NVME_FABRIC : dvapi::PDT_NVME_PCI;
}

// Takes two forms of GUID. An NQN names the controller directly and stands for its first
// namespace; anything else is looked up as a WWID, which leads to an NQN and namespace id, then to
// the controller, then to the namespace's path. On failure both outputs keep their old values, and
// only the WWID form logs an error.
int resolve_in_inventory(const std::string& guid, std::string& dev_path, int& pd_type,
                         const DiskInventory& inventory) {
  if (guid.rfind("nqn.", 0) == 0) {
    const auto controller = inventory.controllers.find(guid);
    // A controller without namespaces counts as not found, as it has no disk path to give.
    if (controller == inventory.controllers.end() || controller->second.namespaces.empty())
      return -ENOENT;
    pd_type = controller_kind(controller->second);
    dev_path = controller->second.namespaces.begin()->second.dev_path;
    return 0;
  }
  const auto ns_ref = inventory.namespaces_by_wwid.find(guid);
  // An unknown WWID is turned into the controllers' end iterator, so the one test below covers an
  // unknown WWID, an unknown controller and a namespace that is gone. It stops at the first of
  // these, so the end iterator is never dereferenced.
  const auto controller = ns_ref == inventory.namespaces_by_wwid.end()
                              ? inventory.controllers.end()
                              : inventory.controllers.find(ns_ref->second.nqn);
  if (controller == inventory.controllers.end() ||
      !controller->second.namespaces.count(ns_ref->second.nsid)) {
    spdlog::error("Cannot find the WWID: {}", guid);
    return -ENOENT;
  }
  pd_type = controller_kind(controller->second);
  // The count check above guarantees that at() finds the namespace.
  dev_path = controller->second.namespaces.at(ns_ref->second.nsid).dev_path;
  return 0;
}

}  // namespace

// Picks the class from the configured type. Null means the type has no drive class here, as with
// PDT_NVME_FABRIC_NS, which resolve_pd_guid can return; callers have to check for it.
std::shared_ptr<DravoPhysicalDrive> CreatePhysicalDrive(DravoHandlePtr driver,
                                                        std::shared_ptr<DMASpace> dma,
                                                        std::shared_ptr<GPUDevice> gpu,
                                                        std::shared_ptr<DravoLedManager> led,
                                                        IPCPage* ipc,
                                                        const dvapi::PhysicalDriveConfig& config,
                                                        const DriveServices& services,
                                                        const std::string& listed_controller_path) {
  switch (config.pd_type()) {
    // PCIe and fake drives are only constructed here; no init_drive call follows as it does for
    // the block kinds. The listed controller path is used by this case alone.
    case dvapi::PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(std::move(driver), std::move(dma), std::move(gpu),
                                            std::move(led), ipc, config, services,
                                            listed_controller_path);
    case dvapi::PDT_NVME_FABRIC:
      return create_block_kind<NVMeFabricDrive>(std::move(driver), std::move(dma),
                                                std::move(gpu), std::move(led), ipc, config, services);
    case dvapi::PDT_SCSI:
      return create_block_kind<SCSIDrive>(std::move(driver), std::move(dma), std::move(gpu),
                                          std::move(led), ipc, config, services);
    case dvapi::PDT_FAKE:
      return std::make_shared<FakeDrive>(std::move(driver), std::move(dma), std::move(gpu),
                                         std::move(led), ipc, config, services);
    case dvapi::PDT_GENERIC_BLK:
      return create_block_kind<BlockDeviceDrive>(std::move(driver), std::move(dma),
                                                 std::move(gpu), std::move(led), ipc, config, services);
    default:
      return nullptr;
  }
}

// Tries the prefixes in order and lets the first match decide; a GUID without a known prefix, and
// any NQN, goes to the inventory lookup. Returns 0 or a negative error. A caller that resolves
// many GUIDs can pass its inventory to spare a disk listing for each.
int resolve_pd_guid(const std::string& guid, std::string& dev_path, int& pd_type,
                    const DiskInventory* inventory) {
  // rfind from position 0 matches only at the start. This kind has no device path, so dev_path is
  // left as the caller had it.
  if (guid.size() >= 13 && guid.rfind("dravo.nvmeof:", 0) == 0) {
    pd_type = dvapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (guid.size() >= 11 && guid.rfind("dravo.fake:", 0) == 0) {
    pd_type = dvapi::PDT_FAKE;
    dev_path = "dravodev:fake";
    return 0;
  }
  if (guid.rfind(kBlockGuidPrefix, 0) == 0) {
    // Only a disk of the system: a storage-driver disk would serve itself.
    const std::string path = guid.substr(std::string(kBlockGuidPrefix).size());
    std::string identity;
    dvapi::PhysicalDriveType disk_type{};
    // The lookup only tests that the path can be identified: the identity and type it finds are
    // dropped, and the drive stays a generic block device whatever the disk is.
    if (const int rc = get_pd_guid_by_devpath(path, identity, disk_type); rc < 0) return rc;
    pd_type = dvapi::PDT_GENERIC_BLK;
    dev_path = path;
    return 0;
  }
  if (guid.rfind("t10.", 0) == 0 || guid.rfind("naa.", 0) == 0) {
    // The type is written before the path lookup, so it is set even when the lookup fails; callers
    // must go by the return value.
    pd_type = dvapi::PDT_SCSI;
    return get_devpath_by_wwid(guid, dev_path);
  }
  if (inventory) return resolve_in_inventory(guid, dev_path, pd_type, *inventory);
  // Lists the disks only when the caller brought no inventory, and a failed listing is returned as
  // it is, distinct from a GUID that was not found.
  DiskInventory fresh;
  if (const int rc = list_disks(fresh); rc < 0) return rc;
  return resolve_in_inventory(guid, dev_path, pd_type, fresh);
}
