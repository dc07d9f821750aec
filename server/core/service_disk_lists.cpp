// The disks of the machine that could still become physical drives: NVMe
// disks of the inbox driver and other (SCSI) disks, less the boot disk and,
// for NVMe, less the drives already configured. Each call asks the operating
// system afresh, holding the service lock so that no drive is created or
// deleted between the inventory and the look-up in the drive map.
#include <functional>
#include <set>
#include <string>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/hw/disks/boot_disks.h"
#include "server/hw/disks/disk_discovery.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_inventory.h"

namespace {

constexpr OperationLog kListNvmeLog{"ListNVMe: ", spdlog::level::warn};
// The SCSI list answers with its prefix in the text itself.
constexpr OperationLog kScsiListLog{"", spdlog::level::warn};

using ListedNvme = std::function<void(const std::string& identity, const NvmeCtrlInfo& controller,
                                      const NvmeNsEntry& ns)>;

// Calls `listed` for every namespace of the machine's NVMe disks that is not
// on the boot disk and not a configured drive, in NQN then namespace order.
grpc::Status walk_free_nvme_disks(const PhysicalDriveMap& drives, const ListedNvme& listed) {
  const std::set<std::string> boot_ids = get_boot_disk_ids();
  DiskInventory inventory;
  if (const int rc = list_disks(inventory); rc < 0)
    return operation_failure(kListNvmeLog, grpc::StatusCode::INTERNAL,
                             "Failed to get system NVMe device: " + std::to_string(rc));
  for (const auto& [nqn, controller] : inventory.controllers) {
    const bool fabric = controller.is_not_pcie();
    if (!fabric && controller.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : controller.namespaces) {
      // A fabric-attached namespace is known by its WWID, a PCIe one by its controller.
      const std::string& identity = fabric ? ns.wwid : nqn;
      if (boot_ids.count(identity) != 0 || drives.count(identity) != 0) continue;
      listed(identity, controller, ns);
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DravoService::NVMeDriveList(const dvapi::NVMeDriveListRequest&,
                                         dvapi::NVMeDriveListReply& reply) {
  ServiceLock lock(service_mutex_);
  return walk_free_nvme_disks(inventory_.drives(), [&reply](const std::string& identity,
                                                         const NvmeCtrlInfo& controller,
                                                         const NvmeNsEntry& ns) {
    dvapi::NVMeDrive& drive = *reply.add_nvme_drives();
    drive.set_nqn(identity);
    drive.set_model(controller.model);
    drive.set_serial(controller.serial);
    drive.set_fw_rev(controller.firmware_rev);
    drive.set_capacity(ns.size_bytes);
    drive.set_dev_path(ns.dev_path);
    drive.set_binded(false);  // configured drives are not listed at all
    drive.set_nsid(ns.nsid);
    drive.set_address(controller.slot_bdf());
    drive.set_numa_node(controller.numa_node());
  });
}

grpc::Status DravoService::NVMeDriveListPath(const dvapi::NVMeDriveListPathRequest&,
                                             dvapi::NVMeDriveListPathReply& reply) {
  ServiceLock lock(service_mutex_);
  return walk_free_nvme_disks(
      inventory_.drives(),
      [&reply](const std::string&, const NvmeCtrlInfo&, const NvmeNsEntry& ns) {
        reply.add_nvme_paths(ns.dev_path);
      });
}

grpc::Status DravoService::SCSIDriveList(const dvapi::SCSIDriveListRequest&,
                                         dvapi::SCSIDriveListReply& reply) {
  ServiceLock lock(service_mutex_);
  const std::set<std::string> boot_ids = get_boot_disk_ids();
  DiskPathSet paths;
  if (const int rc = enum_all_disk_interfaces(paths); rc < 0)
    return operation_failure(kScsiListLog, grpc::StatusCode::INTERNAL,
                             "SCSIDriveList: Failed to get system SCSI device: " + std::to_string(rc));
  for (const std::string& path : paths) {
    std::string wwid, model;
    std::uint64_t bytes = 0;
    bool media = false;
    if (const int rc = get_disk_identity(path, wwid, model, bytes, media); rc < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    if (boot_ids.count(wwid) != 0) continue;
    dvapi::SCSIDrive& drive = *reply.add_scsi_drives();
    drive.set_wwid(wwid);
    drive.set_model(model);
    drive.set_dev_path(path);
    drive.set_capacity(bytes);
    drive.set_binded(inventory_.drives().count(wwid) != 0);
  }
  return grpc::Status::OK;
}
