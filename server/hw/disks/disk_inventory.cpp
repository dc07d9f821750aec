/*
 * Builds the snapshot of the inbox driver's NVMe disks and, separately, tells which identity a
 * single disk path would have. list_disks gathers the disk paths and the controller paths first,
 * then hands each disk to describe_disk, which joins the two by NQN and fills a controller record.
 * Only a completed record enters the maps, which lead from a WWID to an NQN and from the NQN to
 * its controller. get_pd_guid_by_devpath uses none of this and decides by the path's prefix.
 */
#include "server/hw/disks/disk_inventory.h"

#include <spdlog/spdlog.h>

#include "server/hw/disks/device_text.h"
#include "server/hw/disks/disk_discovery.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/pci/pci_location.h"
#include <cerrno>

namespace {

// One NVMe disk's controller entry, or false (after logging) when it cannot
// be identified, located or measured. A disk of the inbox driver has its
// controller among the inbox driver's `controllers`.
bool describe_disk(const std::string& path, const NvmeControllerPaths& controllers,
                   NvmeCtrlInfo& controller, std::string& wwid) {
  NvmeInfo info;
  if (dravo_os_nvme_get_info(path, info) < 0) {
    spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
    return false;
  }
  // The PCI location and the NUMA node are looked up by the controller's path, not the disk's, and
  // the NQN is the link between them.
  const std::string* controller_path = controllers.find(info.nqn);
  std::uint64_t location = 0;
  if (!controller_path || get_bdf_by_devpath(*controller_path, location) < 0) {
    spdlog::warn("Failed to get slot bdf: {}", info.nqn);
    return false;
  }
  // The node is optional: unlike the location, its lookup is not checked, and -1 is the starting
  // value.
  int node = -1;
  get_numa_node_by_devpath(*controller_path, node);
  NvmeCtrlAttr attribute;
  attribute.bdf = format_pci_location(location);
  attribute.controller_path = *controller_path;
  attribute.transport = info.transport;
  attribute.dev_path = path;
  attribute.numa_node = node;
  // Model and size start with the Identify values and go in by reference, so that
  // get_disk_identity can replace them with the disk's own.
  std::string model = info.model;
  std::uint64_t bytes = info.bytes;
  bool media = false;
  if (get_disk_identity(path, wwid, model, bytes, media) < 0) {
    spdlog::warn("Failed to get disk info: {}", path);
    return false;
  }
  controller.name.clear();
  controller.nqn = info.nqn;
  controller.model = model;
  controller.serial = info.serial;
  controller.firmware_rev = info.firmware_rev;
  // One disk path yields one namespace, entered under the fixed id 1, which list_disks repeats in
  // the WWID index.
  controller.namespaces = {{1, NvmeNsEntry{"ns", 1, wwid, bytes, path}}};
  controller.attributes = {{"ctrl", attribute}};
  return true;
}

}  // namespace

std::string NvmeCtrlInfo::slot_bdf() const {
  return attributes.empty() ? std::string() : attributes.begin()->second.bdf;
}

int NvmeCtrlInfo::numa_node() const {
  return attributes.empty() ? -1 : attributes.begin()->second.numa_node;
}

std::string NvmeCtrlInfo::controller_path() const {
  return attributes.empty() ? std::string() : attributes.begin()->second.controller_path;
}

// Without attribute entries the loop finds no "pcie", so the result is true.
bool NvmeCtrlInfo::is_not_pcie() const {
  for (const auto& [name, attribute] : attributes)
    if (attribute.transport == "pcie") return false;
  return true;
}

int list_disks(DiskInventory& inventory) {
  DiskPathSet disks;
  if (const int rc = enum_disk_interfaces(disks, false, true); rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  NvmeControllerPaths controllers;
  // A failure up to this point is returned before the inventory has been changed.
  if (const int rc = controllers.build(false); rc < 0) return rc;
  for (const std::string& path : disks) {
    NvmeCtrlInfo controller;
    std::string wwid;
    if (!describe_disk(path, controllers, controller, wwid)) continue;
    // Must come before the move below, after which controller.nqn can no longer be relied on.
    inventory.namespaces_by_wwid[wwid] = NvmeNsRef{controller.nqn, 1};
    inventory.controllers[controller.nqn] = std::move(controller);
  }
  return 0;
}

int get_pd_guid_by_devpath(const std::string& path, std::string& identity,
                           dvapi::PhysicalDriveType& type) {
  // Case is ignored, so a path beginning \\?\SCSI#Disk&Ven_NVMe matches as well. A failed query
  // leaves both outputs untouched.
  if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_nvme")) {
    NvmeInfo info;
    const int rc = dravo_os_nvme_get_info(path, info);
    if (rc < 0) return rc;
    identity = info.nqn;
    type = dvapi::PDT_NVME_PCI;
    return 0;
  }
  if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_dravo")) return -EINVAL;
  std::string wwid, model;
  std::uint64_t bytes = 0;
  bool media = false;
  const int rc = get_disk_identity(path, wwid, model, bytes, media);
  if (rc < 0) return rc;
  identity = wwid;
  type = dvapi::PDT_SCSI;
  return 0;
}
