/*
 * Swaps a failed, offline or missing group member for a new device under the same drive id. Check
 * resolves the device, tests it against the old member and its group, and fills the plan.
 * CreateNew builds the drive from that plan through the roster and measures it again, withdrawing
 * it if it is too small. RecoverOld serves the failure path: it rebuilds the old drive from its
 * saved configuration entry and puts it back at its former index in the group.
 */
#include "server/core/pd_replacer.h"

#include <string>

#include <spdlog/spdlog.h>

#include "drive_format/meta_header.h"
#include "server/base/state_names.h"
#include "server/core/config_records.h"
#include "server/core/drive_validation.h"
#include "server/core/operation_frame.h"
#include "server/core/pd_roster.h"
#include "server/core/config_commit.h"
#include "server/hw/disks/boot_disks.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/volume_attributes.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/sys/system_utils.h"
#include "proto/printable_text.h"

namespace {

// Most refusals are logged as errors and a busy device as a warning. An unknown drive id, a drive
// outside a group, an inactive group and an unsuitable drive state are answered without a log
// line.
constexpr OperationLog kReplaceLog{"PDReplace: "};
constexpr OperationLog kReplaceWarnLog{"PDReplace: ", spdlog::level::warn};
constexpr OperationLog kNotLogged{"", spdlog::level::off};
// In 512-byte sectors this makes 1 TiB.
constexpr std::uint64_t kFakeDriveSectors = 1ull << 31;

// Data size of a disk-backed kind, as the drive itself will count it: the
// metadata area stays free behind it.
std::uint64_t reserved_sectors(std::uint64_t bytes) {
  // The sizes are unsigned, so without this test a device smaller than the reserve would wrap
  // round to an enormous size.
  if (bytes < kMetadataReserveBytes) return 0;
  // Rounds down to a multiple of 8 sectors, or 4096 bytes: 1003 sectors become 1000.
  return ((bytes - kMetadataReserveBytes) / 512) & ~7ull;
}

// The new device's size in 512-byte sectors.
grpc::Status new_device_sectors(int type, const std::string& text, const std::string& guid,
                                const std::string& dev_path, bool no_metadata,
                                std::uint64_t& sectors) {
  // Each kind finds its size in its own way, and sectors is written only on the paths that return
  // OK. The result is an estimate for Check; CreateNew later compares the size the created drive
  // reports.
  switch (type) {
    case dvapi::PDT_NVME_PCI: {
      NvmeInfo info;
      NvmeCapabilityInfo capabilities{};
      if (dravo_os_nvme_get_info(dev_path, info, &capabilities) != 0)
        return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                                 "Failed to get info of " + dev_path);
      if (const std::string reason = CheckNvmeCapabilities(capabilities); !reason.empty())
        return operation_failure(kReplaceLog, grpc::StatusCode::FAILED_PRECONDITION,
                                 "New device " + text + " " + reason);
      // Without metadata the whole device counts as data. Otherwise the reserve is taken off
      // first, and a device smaller than the reserve counts as 0 sectors instead of wrapping
      // round.
      if (no_metadata)
        sectors = info.bytes / 512;
      else
        sectors = info.bytes < kMetadataReserveBytes ? 0 : (info.bytes - kMetadataReserveBytes) / 512;
      return grpc::Status::OK;
    }
    case dvapi::PDT_NVME_FABRIC: {
      DiskInventory inventory;
      if (list_disks(inventory) < 0)
        return operation_failure(kReplaceLog, grpc::StatusCode::UNAVAILABLE,
                                 "Failed to scan nvme root");
      // The guid may name a namespace or a controller. A known namespace leads to its controller
      // through its nqn; otherwise the guid itself is looked up as the controller's key.
      const auto ns = inventory.namespaces_by_wwid.find(guid);
      const auto controller = inventory.controllers.find(
          ns == inventory.namespaces_by_wwid.end() ? guid : ns->second.nqn);
      // A controller without namespaces is refused here, so begin() below points at a real entry.
      if (controller == inventory.controllers.end() || controller->second.namespaces.empty())
        return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                                 "Failed to find " + dev_path);
      const auto& namespaces = controller->second.namespaces;
      // A guid that named a namespace selects exactly that one by its nsid; a guid that named a
      // controller takes the first namespace in its map.
      const auto entry = ns == inventory.namespaces_by_wwid.end() ? namespaces.begin()
                                                                  : namespaces.find(ns->second.nsid);
      if (entry == namespaces.end())
        return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                                 "Failed to find " + dev_path);
      sectors = reserved_sectors(entry->second.size_bytes);
      return grpc::Status::OK;
    }
    case dvapi::PDT_SCSI:
    case dvapi::PDT_GENERIC_BLK: {
      std::uint64_t bytes = 0;
      if (get_disk_size_by_path(dev_path, bytes) < 0)
        return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                                 "Failed to get size of " + dev_path);
      sectors = reserved_sectors(bytes);
      return grpc::Status::OK;
    }
    case dvapi::PDT_FAKE:
      sectors = kFakeDriveSectors;
      return grpc::Status::OK;
    default:
      return operation_failure(kReplaceLog, grpc::StatusCode::FAILED_PRECONDITION,
                               "Unknown new device type " + pd_type_name(type));
  }
}

// The new device's identity and type, as drive creation resolves it.
grpc::Status resolve_new_device(const std::string& text, std::string& guid, std::string& dev_path,
                                int& type) {
  // A device path is kept as given and its guid and type are looked up. Other text is taken as a
  // guid, and the path and type are resolved from it against a fresh disk scan.
  if (is_win32_device_path(text)) {
    dev_path = text;
    dvapi::PhysicalDriveType found{};
    if (get_pd_guid_by_devpath(text, guid, found) < 0)
      return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                               "Not found device path " + text);
    type = found;
    return grpc::Status::OK;
  }
  DiskInventory inventory;
  if (list_disks(inventory) < 0)
    return operation_failure(kReplaceLog, grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
  guid = text;
  if (resolve_pd_guid(guid, dev_path, type, &inventory) < 0)
    return operation_failure(kReplaceLog, grpc::StatusCode::NOT_FOUND,
                             "Not found device guid " + guid);
  return grpc::Status::OK;
}

// OK when the new device holds the old member's share.
grpc::Status check_size(const std::string& text, std::uint64_t sectors, std::uint64_t member_sectors) {
  // An empty reason means the size fits. Check uses this on the estimate and CreateNew on the
  // finished drive, so both refuse with the same wording.
  const std::string reason = CheckMemberSize("New device " + text, sectors, member_sectors);
  if (reason.empty()) return grpc::Status::OK;
  return operation_failure(kReplaceLog, grpc::StatusCode::FAILED_PRECONDITION, reason);
}

bool replaceable_state(int state) {
  return state == dvapi::PDS_FAILED || state == dvapi::PDS_OFFLINE || state == dvapi::PDS_MISSING;
}

}  // namespace

// Fills the plan step by step, and later tests rely on what earlier ones stored: the path for the
// volume test, the old drive for its group, the group for the member share. A refusal returns at
// once and leaves the plan partly filled, so the plan is fit for CreateNew only after OK.
grpc::Status PdReplacer::Check(PdReplacement& plan) {
  const std::string& text = plan.text;
  const std::string old_text = "PD" + std::to_string(plan.old_id);
  if (grpc::Status refusal = resolve_new_device(text, plan.guid, plan.dev_path, plan.type);
      !refusal.ok())
    return refusal;
  // A fake drive has no device, which disk_has_volume would call busy.
  if (plan.type != dvapi::PDT_FAKE && disk_has_volume(plan.dev_path))
    return operation_failure(kReplaceWarnLog, grpc::StatusCode::FAILED_PRECONDITION,
                             "Device " + plan.guid + " is busy");
  plan.old_drive = config_find_pd(inventory_.config(), inventory_.drives(), plan.old_id);
  if (!plan.old_drive)
    return operation_failure(kNotLogged, grpc::StatusCode::NOT_FOUND, old_text + " not found");
  const DravoPhysicalDrive& old_drive = *plan.old_drive;
  spdlog::info("PD{}: Replace with {}", plan.old_id, dvapi::LoggedText(text));
  // Compared before the size is read, so new_device_sectors works on the type the old member
  // already has.
  if (plan.type != old_drive.pd_type())
    return operation_failure(kReplaceLog, grpc::StatusCode::UNAVAILABLE,
                             "New device " + plan.dev_path + " type " + pd_type_name(plan.type) +
                                 " not match " + old_text + " type " +
                                 pd_type_name(old_drive.pd_type()));
  if (old_drive.dg_id() < 0)
    return operation_failure(
        kNotLogged, grpc::StatusCode::FAILED_PRECONDITION,
        "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
        "\"create\" desired PD");
  const int dg_id = old_drive.dg_id();
  // The group must be known and online before its share is read below.
  const auto dg_entry = inventory_.groups().find(dg_id);
  if (dg_entry == inventory_.groups().end() || !dg_state_is_online(dg_entry->second->state()))
    return operation_failure(kNotLogged, grpc::StatusCode::FAILED_PRECONDITION,
                             "DG" + std::to_string(dg_id) +
                                 " not active; Replacing PD of it does not make sense.");
  plan.dg = dg_entry->second;
  // The new drive inherits this choice. It decides both how much of an NVMe PCI device counts as
  // data and how CreateNew asks for the drive.
  plan.no_metadata = (old_drive.flags() & dvapi::PDF_NO_METADATA) != 0;
  std::uint64_t sectors = 0;
  if (grpc::Status refusal =
          new_device_sectors(plan.type, text, plan.guid, plan.dev_path, plan.no_metadata, sectors);
      !refusal.ok())
    return refusal;
  // Taken before the old member leaves: the share follows the member count.
  plan.member_sectors = plan.dg->member_sectors();
  if (grpc::Status refusal = check_size(text, sectors, plan.member_sectors); !refusal.ok())
    return refusal;
  // This also refuses the old drive's own guid while that drive is still in the inventory: a
  // member cannot be replaced by itself.
  if (inventory_.drives().count(plan.guid))
    return operation_failure(kReplaceLog, grpc::StatusCode::ALREADY_EXISTS,
                             "New device " + text + " has already created");
  if (!replaceable_state(old_drive.state()))
    return operation_failure(kNotLogged, grpc::StatusCode::FAILED_PRECONDITION,
                             old_text + " not in FAILED|OFFLINE|MISSING state");
  if (get_boot_disk_ids().count(plan.guid))
    return operation_failure(kReplaceLog, grpc::StatusCode::FAILED_PRECONDITION,
                             "New device " + text + " is used by rootfs.");
  return grpc::Status::OK;
}

// Requires a plan that Check accepted, with old_entry filled in as well, which Check does not do.
// The made pointer is set only on success, so on any failure it keeps what the caller put there.
grpc::Status PdReplacer::CreateNew(const PdReplacement& plan,
                                   const dvapi::PhysicalDriveDeleteParameter& deletion,
                                   std::shared_ptr<DravoPhysicalDrive>& made) {
  const std::string& text = plan.text;
  dvapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs(plan.guid);
  creation.set_door_bell_forward(plan.doorbell_forwarding);
  creation.set_replace(true);
  // The old id and uuid are handed on, so the new drive takes over the old one's identity in the
  // configuration while its guid is the new device's.
  creation.add_pd_ids(plan.old_id);
  creation.set_no_metadata(plan.no_metadata);
  creation.set_uuid(plan.old_entry.uuid());
  creation.set_restricted_size(0);
  dvapi::PhysicalDriveCreateReply creation_reply;
  grpc::Status outcome = roster_.Create(creation, creation_reply);
  // Creation can fail at two levels: the call as a whole, or the single drive inside an OK reply.
  // This test covers the first and a reply without drives; the next one reads the drive's own
  // code.
  if (!outcome.ok() || creation_reply.pds_size() == 0) {
    spdlog::error("PDReplace: Unexpected error to create PD with new device {}",
                  dvapi::LoggedText(text));
    // An OK status with no drive in the reply would pass for success, so it is turned into
    // UNKNOWN.
    if (outcome.ok())
      outcome = {grpc::StatusCode::UNKNOWN, "Cannot find new created PD" + std::to_string(plan.old_id)};
    return outcome;
  }
  if (const auto& created = creation_reply.pds(0); created.code() != 0) {
    spdlog::error("PDReplace: Failed to create PD with new device {}", dvapi::LoggedText(text));
    return {static_cast<grpc::StatusCode>(created.code()), created.error_message()};
  }
  const auto new_drive = inventory_.drives().find(plan.guid);
  if (new_drive == inventory_.drives().end())
    return operation_failure(kReplaceLog, grpc::StatusCode::UNKNOWN,
                             "Cannot find new created PD" + std::to_string(plan.old_id));
  // The estimate before the creation can miss what the drive itself counts.
  if (outcome = check_size(text, new_drive->second->sects(), plan.member_sectors); !outcome.ok()) {
    // The new drive is withdrawn with the deletion request the caller supplied. If that fails too
    // it is only logged, and the answer remains the size refusal that caused it.
    dvapi::PhysicalDriveDeleteReply deletion_reply;
    if (grpc::Status withdrawn = roster_.Delete(deletion, deletion_reply); !withdrawn.ok())
      spdlog::error("PDReplace: Failed to delete PD{}", plan.old_id);
    return outcome;
  }
  made = new_drive->second;
  return grpc::Status::OK;
}

// Rebuilds the old member in order: its configuration entry, a drive object made from that entry,
// its place in the inventory, then its place in the group. The index must be the one the old
// member held, as replace_pd_at puts the drive there.
void PdReplacer::RecoverOld(const dvapi::PhysicalDriveConfig& old_entry, DravoDriveGroup& dg,
                            int index) {
  spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old_entry.guid());
  const int pd_id = inventory_.AddPdEntry(old_entry.guid(), old_entry.pd_type(),
                                  old_entry.flags(), old_entry.pd_id(), old_entry.timeout_ms(),
                                  old_entry.restricted_nr_sects(), old_entry.uuid());
  // Copied out of the map, so the entry stays unchanged while the inventory is updated below.
  const dvapi::PhysicalDriveConfig entry = inventory_.config().pd_map_v3().at(pd_id);
  std::shared_ptr<DravoPhysicalDrive> drive = factory_.make(entry);
  inventory_.EnterStoredPd(drive);
  dg.replace_pd_at(drive, index);
  // Only NVMe PCI drives have their group id set in the driver. It is read from the drive after
  // replace_pd_at, and a failure is logged without stopping the recovery.
  if (entry.pd_type() == dvapi::PDT_NVME_PCI &&
      ioctl_pd_dgid_set(*driver_, old_entry.guid(), static_cast<std::uint32_t>(drive->dg_id())) < 0)
    spdlog::warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we "
        "don't use this PD any more");
  // Recorded last, once the drive is back in its group, so the saved record reflects that
  // membership.
  inventory_.RecordPd(*drive);
  commit_.Commit();
}
