/*
 * Builds the part of a drive object that all kinds share and answers questions about it for the
 * LEDs and for NUMA placement. The constructor copies the stored record into the members and
 * touches no device. The queries then combine those members with the state that update_state
 * derives, so their answers change as the drive comes, goes or changes flags.
 */
#include "server/drive/physical_drive.h"

#include "server/base/state_names.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/led/led_manager.h"

namespace {

// The slot location a drive keeps until its slot port is found.
constexpr std::uint64_t kSlotNotFound = 0xFFFFFFFF;

}  // namespace

// The object starts with state 0, no PD slot and no size, since the record holds none of these;
// update_state has to run before state() reflects the flags.
DravoPhysicalDrive::DravoPhysicalDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma,
                                       std::shared_ptr<GPUDevice> gpu,
                                       std::shared_ptr<DravoLedManager> led, IPCPage* ipc,
                                       const dvapi::PhysicalDriveConfig& config,
                                       const DriveServices& services)
    : driver_(std::move(driver)),
      dma_(std::move(dma)),
      gpu_(std::move(gpu)),
      led_(std::move(led)),
      ipc_(ipc),
      notifier_(services.notifier),
      events_(services.events),
      pd_type_(config.pd_type()),
      guid_(config.guid()),
      dg_id_(config.dg_id()),
      pd_id_(config.pd_id()),
      flags_(config.flags()),
      rebuild_pos_(static_cast<std::int64_t>(config.rebuild_pos())),
      // The record's working copy cannot hold an empty key: none until told otherwise.
      sed_key_(config.sed_key().empty() ? std::nullopt : std::optional(config.sed_key())),
      timeout_ms_(static_cast<int>(config.timeout_ms())),
      uuid_(config.uuid()),
      restricted_sects_(config.restricted_nr_sects()) {
  // Only NVMe PCIe drives can have their doorbells forwarded.
  if (pd_type_ != dvapi::PDT_NVME_PCI) flags_ &= ~static_cast<std::uint32_t>(dvapi::PDF_DBLFWD);
}

DravoPhysicalDrive::~DravoPhysicalDrive() = default;

bool DravoPhysicalDrive::missing() const { return state_ == dvapi::PDS_MISSING; }

PdLedInfo DravoPhysicalDrive::GetLedInfo() const {
  PdLedInfo info;
  info.slot_port =
      slot_location_ == kSlotNotFound ? -1 : static_cast<std::int64_t>(slot_location_);
  info.device_location = device_location_;
  info.device_path = dev_path_;
  info.state = state_;
  info.hotspare = (flags_ & dvapi::PDF_HOTSPARE) != 0;
  info.locating = (flags_ & dvapi::PDF_LOCATING) != 0;
  return info;
}

int DravoPhysicalDrive::get_numa_node() const {
  if (pd_type_ != dvapi::PDT_NVME_PCI || !pd_state_has_metadata(state_)) return kNoNumaNode;
  int node = kNoNumaNode;
  // The lookup's return code decides, so a value left in `node` by a failed lookup is not passed
  // on.
  if (get_numa_node_by_devpath(dev_path_, node) != 0) return kNoNumaNode;
  return node;
}

void DravoPhysicalDrive::show_led_state() {
  // Locating hides the state pattern, even for a failed drive. Once the flag is cleared, another
  // call is needed to bring the state pattern back.
  if (flags_ & dvapi::PDF_LOCATING)
    led_->set_locate_pattern(GetLedInfo());
  else
    led_->set_state_pattern(GetLedInfo());
}
