#include "server/core/pd_roster.h"

#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/base/task_group.h"
#include "server/core/config_records.h"
#include "server/core/drive_validation.h"
#include "server/core/operation_frame.h"
#include "server/core/config_commit.h"
#include "server/core/gpu_thread.h"
#include "server/hw/disks/boot_disks.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/volume_attributes.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/sys/system_utils.h"
#include "server/store/event_db.h"

// One device's creation task and its slot: the entry it brings up, then the
// drive that came up or the refusal it logged. The call fills in the result.
struct PdCreation {
  dvapi::PhysicalDriveCreateResult* result = nullptr;  // null: refused before a task
  int pd_id = -1;
  dvapi::PhysicalDriveConfig entry;
  std::string controller_path;  // an NVMe controller's path in the call's disk list, or empty
  std::shared_ptr<DravoPhysicalDrive> drive;
  grpc::StatusCode refusal_code = grpc::StatusCode::FAILED_PRECONDITION;
  std::string refusal;
};

namespace {

constexpr OperationLog kPdCreateLog{"PDCreate: ", spdlog::level::warn};
constexpr std::uint32_t kDefaultPdTimeoutMs = 20000;

std::string quoted_failure(const std::string& guid) {
  return "Failed to create PD with \"" + guid + "\"";
}

// A device text that passed the tests that need no service state.
struct ScreenedDevice {
  std::string guid;
  std::string dev_path;
  int pd_type = 0;
  std::uint32_t timeout_ms = 0;
  std::string controller_path;  // an NVMe controller's path in the call's disk list, or empty
};

std::string listed_controller_path(const DiskInventory& inventory, const std::string& nqn) {
  const auto controller = inventory.controllers.find(nqn);
  return controller == inventory.controllers.end() ? std::string()
                                                   : controller->second.controller_path();
}

// Resolution, duplicate, rootfs, busy and NVMe capability tests, in that order.
grpc::Status screen_device(const std::string& text, const std::set<std::string>& boot_ids,
                           const DiskInventory& inventory, bool replace,
                           std::set<std::string>& handled, ScreenedDevice& device,
                           dvapi::PhysicalDriveCreateResult& result) {
  if (is_win32_device_path(text)) {
    device.dev_path = text;
    dvapi::PhysicalDriveType type{};
    if (get_pd_guid_by_devpath(text, device.guid, type) < 0)
      return {grpc::StatusCode::NOT_FOUND, "Invalid device path " + text};
    device.pd_type = type;
  } else {
    device.guid = text;
    if (resolve_pd_guid(device.guid, device.dev_path, device.pd_type, &inventory) < 0)
      return {grpc::StatusCode::NOT_FOUND, "Invalid GUID " + text};
  }
  result.set_guid(device.guid);
  if (!handled.insert(device.guid).second)
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "Device " + device.guid + " is being created (duplicated operation)."};
  if (boot_ids.count(device.guid))
    return {grpc::StatusCode::FAILED_PRECONDITION, "Device " + device.guid + " is used by rootfs."};
  // No object can be made for this form, and it has no device to test; an
  // entry of it would fail every later start.
  if (device.pd_type == dvapi::PDT_NVME_FABRIC_NS)
    return {grpc::StatusCode::FAILED_PRECONDITION, quoted_failure(device.guid)};
  // A fake drive has no device, which disk_has_volume would call busy.
  if (!replace && device.pd_type != dvapi::PDT_FAKE && disk_has_volume(device.dev_path))
    return {grpc::StatusCode::FAILED_PRECONDITION, "Device " + device.guid + " is busy"};
  if (device.pd_type == dvapi::PDT_NVME_PCI) {
    NvmeInfo info;
    NvmeCapabilityInfo capabilities{};
    if (dravo_os_nvme_get_info(device.dev_path, info, &capabilities) != 0)
      return {grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + device.dev_path};
    if (const std::string reason = CheckNvmeCapabilities(capabilities); !reason.empty())
      return {grpc::StatusCode::FAILED_PRECONDITION, "nvme " + device.dev_path + " " + reason};
    device.timeout_ms = capabilities.timeout_ms;
    device.controller_path = listed_controller_path(inventory, device.guid);
  }
  return grpc::Status::OK;
}

void refuse(dvapi::PhysicalDriveCreateResult& result, const grpc::Status& refusal) {
  result.set_code(refusal.error_code());
  result.set_error_message(log_operation_failure(kPdCreateLog, refusal.error_message()));
}

// A restriction the drive cannot give would be stored and answered as made,
// while the drive serves its whole capacity.
bool restriction_fits(const DravoPhysicalDrive& drive) {
  return drive.restricted_sects() <= drive.unrestricted_sects();
}

std::string restriction_refusal(const DravoPhysicalDrive& drive) {
  return "Restricted size " + std::to_string(drive.restricted_sects() * 512) +
         " is above the capacity of " + drive.guid() + ": " +
         std::to_string(drive.unrestricted_sects() * 512) + " bytes";
}

// The created drives into the map and the record, the refused out of the
// record, in the call's order; answers the PDs created.
std::vector<int> enter_created_pds(std::vector<PdCreation>& creations, ServiceInventory& inventory)
    DRAVO_REQUIRES(service_lock) {
  std::vector<int> created;  // in the order of the call's devices
  for (PdCreation& creation : creations) {
    if (!creation.result) continue;
    dvapi::PhysicalDriveCreateResult& result = *creation.result;
    if (!creation.drive) {
      result.set_code(creation.refusal_code);
      result.set_error_message(creation.refusal);
      inventory.RemovePdEntry(creation.pd_id);  // before the call's one save
      continue;
    }
    inventory.EnterPd(creation.entry, std::move(creation.drive));
    created.push_back(creation.pd_id);
    result.set_code(0);
    result.set_pd_id(creation.pd_id);
    result.set_pd_uuid(creation.entry.uuid());
  }
  return created;
}

constexpr OperationLog kDeletePdLog{"DeletePD: ", spdlog::level::warn};



}  // namespace

int PdRoster::CreatePdTask(const DriveFactory& factory, PdCreation& slot) {
  std::shared_ptr<DravoPhysicalDrive> drive = factory.make(slot.entry, slot.controller_path);
  const bool up = drive && drive->state() != dvapi::PDS_MISSING;
  if (up && !restriction_fits(*drive)) {
    slot.refusal_code = grpc::StatusCode::INVALID_ARGUMENT;
    slot.refusal = log_operation_failure(kPdCreateLog, restriction_refusal(*drive));
  } else if (up && (drive->pd_type() == dvapi::PDT_FAKE || drive->WipeMetadata() == 0)) {
    // Wiped before its first save: a drive taken from another system without
    // a deletion must not keep that system's copies for a later start or restore.
    slot.drive = std::move(drive);
    return 0;
  } else {
    slot.refusal = log_operation_failure(kPdCreateLog, quoted_failure(slot.entry.guid()));
  }
  drive.reset();
  // Construction took the controller from the inbox driver; its disk must come back.
  if (slot.entry.pd_type() == dvapi::PDT_NVME_PCI) unbind_nqn(slot.entry.guid());
  return 0;
}

int PdRoster::DeletePdTask(std::shared_ptr<DravoPhysicalDrive> drive) {
  const std::string guid = drive->guid();
  (void)drive->WipeMetadata();  // logged there; the drive leaves regardless
  drive.reset();  // the kind's destructor releases the drive in the driver
  unbind_nqn(guid);
  return 0;
}

grpc::Status PdRoster::Create(const dvapi::PhysicalDriveCreateParameter& parameter,
                              dvapi::PhysicalDriveCreateReply& reply) {
  const std::set<std::string> boot_ids = get_boot_disk_ids();
  DiskInventory inventory;
  list_disks(inventory);  // an empty inventory only makes GUIDs fail to resolve

  std::set<std::string> handled;
  // One slot per device, in place while the tasks hold on to them.
  std::vector<PdCreation> creations(static_cast<std::size_t>(parameter.nvme_devs_size()));
  ServiceLockLoan loan;
  TaskGroup tasks;
  std::uint32_t flags = 0;
  if (parameter.door_bell_forward()) flags |= dvapi::PDF_DBLFWD;
  if (parameter.no_metadata()) flags |= dvapi::PDF_NO_METADATA;

  for (int i = 0; i < parameter.nvme_devs_size(); ++i) {
    const std::string text = TrimWhitespace(parameter.nvme_devs(i));
    // Repeated fields keep their elements in place: the slots point at them.
    dvapi::PhysicalDriveCreateResult& result = *reply.add_pds();
    result.set_pd_id(-1);
    result.set_reqname(text);

    ScreenedDevice device;
    if (grpc::Status refusal = screen_device(text, boot_ids, inventory, parameter.replace(),
                                             handled, device, result);
        !refusal.ok()) {
      refuse(result, refusal);
      continue;
    }
    if (inventory_.drives().count(device.guid)) {
      refuse(result, {grpc::StatusCode::ALREADY_EXISTS,
                      "Device " + device.guid + " has already been created"});
      continue;
    }
    const std::uint32_t timeout_ms = device.timeout_ms ? device.timeout_ms : kDefaultPdTimeoutMs;
    const int pd_id = inventory_.AddPdEntry(device.guid, device.pd_type, flags, parameter.pd_ids(i),
                                            timeout_ms, parameter.restricted_size() / 512,
                                            parameter.uuid());
    if (pd_id < 0) {
      refuse(result, {grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "Exceed max PD number: " + std::to_string(kMaxPdCount)});
      continue;
    }
    PdCreation& creation = creations[static_cast<std::size_t>(i)];
    creation.result = &result;
    creation.pd_id = pd_id;
    creation.entry = inventory_.config().pd_map_v3().at(pd_id);
    creation.controller_path = device.controller_path;
    tasks.Add([this, &creation, &loan] {
      ServiceLockBorrow borrow(loan);
      return CreatePdTask(factory_, creation);
    });
  }
  tasks.WaitAll();  // each task's outcome is in its slot
  const std::vector<int> created = enter_created_pds(creations, inventory_);
  // One save for the call, once every refused device is withdrawn: a save per
  // created PD wrote 1 + 2 + ... + P copies, and one that came between a
  // sibling's entry and its refusal stored a drive the caller was told was
  // refused. A replacement stores its outcome once, when the group holds the
  // new member.
  if (created.empty()) return grpc::Status::OK;
  // The drives are up and bound: an unsaved creation stays for the retry.
  const bool saved = parameter.replace() || commit_.Commit();
  for (const int pd_id : created)
    events_->log_event(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
  return commit_answer(saved, kPdCreateLog);
}

grpc::Status PdRoster::Delete(const dvapi::PhysicalDriveDeleteParameter& parameter,
                              dvapi::PhysicalDriveDeleteReply& reply) {
  std::vector<std::uint32_t> deleted;
  std::vector<std::shared_ptr<DravoPhysicalDrive>> leaving;
  for (const std::uint32_t id : parameter.pd_ids()) {
    const auto refuse = [&](grpc::StatusCode code, std::string detail) {
      dvapi::FailedIDStatus& failed = *reply.add_failed_pds();
      failed.set_id(id);
      failed.set_code(code);
      failed.set_error_message(log_operation_failure(kDeletePdLog, std::move(detail)));
    };
    const std::string pd_text = "PD" + std::to_string(id);
    std::string guid;
    if (config_get_pd_guid(inventory_.config(), static_cast<int>(id), guid) < 0) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_text + " not in dravo config");
      continue;
    }
    const auto entry = inventory_.drives().find(guid);
    if (entry == inventory_.drives().end()) {
      refuse(grpc::StatusCode::NOT_FOUND, pd_text + " not in physical_drives");
      continue;
    }
    if (entry->second->flags() & dvapi::PDF_USED) {
      refuse(grpc::StatusCode::FAILED_PRECONDITION,
             pd_text + " is still used by DG" + std::to_string(entry->second->dg_id()));
      continue;
    }
    inventory_.DropSpare(guid);
    gpu_.Unschedule(*entry->second);
    deleted.push_back(id);
    leaving.push_back(entry->second);
    inventory_.RemovePd(static_cast<int>(id), guid);
  }
  // The record stops naming the drives before they lose their copies: a cut
  // in between leaves each whole on its drive, in the record or gone from it.
  // A replacement stores its outcome once, when the group holds the new
  // member. The drives leave whether saved or not: an unsaved deletion stays
  // for the retry. A call that deleted nothing changed nothing to write.
  const bool saved = parameter.replace() || deleted.empty() || commit_.Commit();
  TaskGroup tasks;
  for (std::shared_ptr<DravoPhysicalDrive>& drive : leaving)
    tasks.Add([drive = std::move(drive)]() mutable { return DeletePdTask(std::move(drive)); });
  tasks.WaitAll();  // what a task fails at is only logged
  for (const std::uint32_t id : deleted)
    events_->log_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
  return commit_answer(saved, kDeletePdLog);
}
