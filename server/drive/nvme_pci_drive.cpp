/*
 * Takes a PCIe NVMe controller into service and back out of it. The constructor binds the
 * controller, starts the log worker, runs init_drive and then unlocks the drive; hot_plug repeats
 * the steps after the bind. init_drive polls the driver for info_, checks it against fixed limits
 * and then fills the fields that the doorbell, reset and I/O methods use. A failed check or a
 * refused key goes through init_failed, which unbinds the controller and marks the drive missing.
 * dblfwd_ selects between the driver's doorbell forwarding and a doorbell page mapped for the GPU.
 */
#include "server/drive/nvme_pci_drive.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "server/drive/drive_clock.h"
#include "server/drive/opal/sed_unlock.h"
#include "server/base/state_names.h"
#include "server/base/server_settings.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/nvme/nvme_identify_data.h"
#include "server/hw/nvme/nvme_path_commands.h"
#include "server/hw/pci/pci_location.h"
#include "server/hw/sys/system_utils.h"
#include "server/led/led_manager.h"
#include "server/store/event_catalogue.h"
#include "server/store/event_db.h"
#include <cerrno>
#include "platform/error_codes.h"

namespace {

// Serves as both the offset and the size of the mapping: NVMe doorbells begin 0x1000 bytes into
// BAR0.
constexpr std::uint64_t kDoorbellPageBytes = 4096;
constexpr int kMinQueries = 20;
constexpr int kMaxQueueLen = 15;
// Takes a field that may fill its array without an ending NUL: the copy stops at the first NUL or
// at size.
std::string fixed_text(const char* bytes, std::size_t size) {
  return std::string(bytes, strnlen(bytes, size));
}

// The slot port stored when the drive was created (config_update_pd_slot); 0 when none was.
std::uint64_t recorded_slot_location(const dvapi::PhysicalDriveConfig& config) {
  // The domain sits above the low 24 bits, widened before the shift: domain 1 with bdf 0x0300
  // gives 0x1000300.
  return std::uint64_t{config.backup_slot_domain()} << 24 | config.backup_slot_bdf();
}

std::string trimmed(std::string text) {
  // For "AB  " the last kept index is 1 and the erase starts at 2; text of blanks alone gives npos
  // and is emptied.
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// An empty key stored by an earlier version is never sent: no drive takes it.
int refuse_empty_key(std::string& cause) {
  // Handed back so that sed_unlock can put it in the event it logs.
  cause = "the stored key is empty";
  spdlog::error("{}", cause);
  return -EACCES;
}

}  // namespace

NVMePCIDrive::NVMePCIDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma,
                           std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DravoLedManager> led,
                           IPCPage* ipc, const dvapi::PhysicalDriveConfig& config,
                           const DriveServices& services, const std::string& listed_path)
    : NVMeDrive(std::move(driver), std::move(dma), std::move(gpu), std::move(led), ipc, config,
                services) {
  // The drive's own flag is tested before the server settings and, unlike them, also turns on
  // force_kmem_, which is passed to the driver after the bind.
  if (flags_ & dvapi::PDF_DBLFWD) {
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id_);
    dblfwd_ = true;
    force_kmem_ = true;
  } else {
    const ServerSettings settings = server_settings();
    if (settings.all_auto_dblfwd) {
      spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id_);
      dblfwd_ = true;
    } else if (is_intel_xeon() && settings.intel_auto_dblfwd) {
      spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id_);
      dblfwd_ = true;
    }
  }
  // Until the drive answers, it is shown on the slot it was created in: one
  // missing at start-up lights its slot, which its absence cannot name.
  if (const std::uint64_t recorded = recorded_slot_location(config); recorded != 0)
    slot_location_ = recorded;
  std::string controller_path;
  const int bound = bind_nqn(guid_, &controller_path, listed_path);
  // Written without smart_mutex_, which is sound here because the worker has not been started;
  // later changes go through set_dev_path.
  dev_path_ = controller_path;
  if (bound < 0) {
    // The object lives on as a missing drive without a worker; hot_plug starts one.
    update_state(-1);
    return;
  }
  if (force_kmem_) ioctl_forcekmem_set(*driver_, guid_);
  // paused_ is still true, so the worker reads no log until init_drive resumes it.
  start_smart();

  io_param_ = -1;
  if (init_drive(0, controller_path) < 0) {
    spdlog::error("{}: init_drive failed", guid_);
    return;  // missing: there is nothing to unlock
  }
  // Comes after init_drive because the unlock addresses the drive by its driver slot.
  if (sed_unlock() < 0) {
    refuse_locked();
    return;
  }
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id_, guid_,
               pd_state_name(state_), queue_count_, queue_len_, lba_shift_, timeout_ms_);
}

NVMePCIDrive::~NVMePCIDrive() {
  if (!missing()) {
    // pd_slot_ is -1 after hot_remove or a refused key, so this cast relies on the missing() test.
    if (dblfwd_) ioctl_dblfw_clear(*driver_, static_cast<std::uint32_t>(pd_slot_));
    if (doorbell_page_.valid()) gpu_->queue_unmap(doorbell_page_.phys, kDoorbellPageBytes);
  }
  led_->release_drive(GetLedInfo());
  // Joins the worker while the members it uses still exist; a log read in progress is waited for.
  stop_smart();
  held_handle_.reset();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

// Without a stored key the drive is not even probed. With one, the key is sent when the probe
// succeeds and reports a lock. The result is 0 for a drive that was unlocked, was not locked or
// has no security subsystem; another result is logged as an event with its cause and returned.
int NVMePCIDrive::sed_unlock() {
  if (!sed_key_) return 0;
  bool locked = false;
  std::string cause;
  int rc = sed_discovery0_probe(driver_, pd_slot_, &locked, &cause);
  if (rc == 0 && locked) {
    spdlog::debug("instance {} is locked", pd_slot_);
    rc = sed_key_->empty() ? refuse_empty_key(cause) : sed_unlock_global_range(driver_, pd_slot_, *sed_key_, &cause);
    if (rc == 0) spdlog::debug("Unlock ({})-({}) successfully", pd_slot_, "");
  }
  // Nothing to unlock: the drive comes up as one that is not locked.
  if (rc == kSedNoSecuritySubsystem) {
    spdlog::warn("PD{}: {} has no security subsystem; the SED key stored for it is ignored",
                 pd_id_, guid_);
    return 0;
  }
  if (rc != 0 && events_)
    events_->log_event(kEventPdSedUnlockFailed,
                       {{"pd_id", std::to_string(pd_id_)}, {"guid", guid_}, {"cause", cause}});
  return rc;
}

void NVMePCIDrive::renew_key(const std::optional<std::string>& key) {
  // An unchanged key keeps the refusal, since it would fail again. No key and an empty key compare
  // as different.
  if (key == sed_key()) return;
  set_sed_key(key);
  key_refused_ = false;
}

int NVMePCIDrive::refuse_with_empty_key() {
  // An empty key, unlike an absent one, makes sed_unlock probe the drive. A locked drive then ends
  // in refuse_empty_key; an unlocked one stays in service and gives 0.
  set_sed_key(std::string());
  if (missing() || sed_unlock() == 0) return 0;
  return refuse_locked();
}

// Bound to the storage driver while missing, a locked drive would be reachable
// by no one: it goes back to the operating system, and stays there (see
// key_refused) rather than be bound again at its arrival.
int NVMePCIDrive::refuse_locked() {
  spdlog::error("{}: SED unlock failed", guid_);
  key_refused_ = true;
  // The caller gets -EACCES whatever code the unlock failed with.
  const int rc = init_failed(-EACCES);
  pd_slot_ = -1;
  return rc;
}

void NVMePCIDrive::set_dev_path(std::string path) {
  // The worker copies dev_path_ under this mutex. Code under the service lock reads it without the
  // mutex, as the worker does not write it.
  AnnotatedLock lock(smart_mutex_);
  dev_path_ = std::move(path);
}

// Undoes the bind and returns rc unchanged, so a failed check can clean up and return in one
// statement.
int NVMePCIDrive::init_failed(int rc) {
  info_ = {};
  unbind_controller_driver(guid_, dev_path_);
  update_state(-1);
  return rc;
}

int NVMePCIDrive::init_drive(int how, const std::string& controller_path) {
  info_ = {};
  // info_ was just zeroed and the last byte is left alone, so the NQN ends in a NUL even when it
  // is cut.
  std::strncpy(info_.nqn, guid_.c_str(), sizeof info_.nqn - 1);
  // About one query a second for the timeout known before this query, rounded up, with a floor of
  // 20: 30500 ms gives 31 queries and up to 30 sleeps, 5000 ms gives 20.
  const int queries = std::max(kMinQueries, (timeout_ms_ + 999) / 1000);
  int rc = ioctl_pci_nvme_query(*driver_, info_);
  for (int query = 1; rc != 0 && query < queries; ++query) {
    drive_sleep_seconds(1);
    rc = ioctl_pci_nvme_query(*driver_, info_);
  }
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid_);
    return init_failed(rc);
  }
  // The smallest values accepted by these checks are 32 pages, a queue length of 8 and 4 I/O
  // queues.
  if (info_.mdts_pages <= 31) {
    spdlog::error("nvme {} has too small MDTS: {} pages", guid_, info_.mdts_pages);
    return init_failed(-EINVAL);
  }
  // MPSMIN 0 means the controller accepts 4 KiB memory pages; a larger minimum is refused.
  if (info_.mpsmin != 0) {
    spdlog::error("nvme {} MPSMIN is not zero({})", guid_, info_.mpsmin);
    return init_failed(-EINVAL);
  }
  if (info_.queue_len <= 7) {
    spdlog::error("nvme {} has too small queue len: {}", guid_, info_.queue_len);
    return init_failed(-EINVAL);
  }
  if (info_.io_queue_count < 4) {
    spdlog::error("nvme {} supports too few I/O queues: {}", guid_, info_.io_queue_count);
    return init_failed(-EINVAL);
  }
  // Blocks of 512 bytes (shift 9) or 4096 bytes (shift 12).
  if (info_.lba_shift != 9 && info_.lba_shift != 12) {
    spdlog::error("nvme {} LBA shift not supported: {}", guid_, info_.lba_shift);
    return init_failed(-EINVAL);
  }

  // One path of the controller serves its slot, its disk and its location.
  std::string path = controller_path;
  // The constructor passes the path it got from the bind; hot_plug passes none, so the path is
  // looked up by NQN.
  const int path_rc = path.empty() ? get_devpath_by_nqn(guid_, path, true) : 0;
  if (path_rc < 0) spdlog::error("Failed to get devpath of nqn {}", guid_);
  std::uint64_t slot_location = 0;
  if (const int slot_rc = path_rc < 0 ? path_rc : get_slot_bdf_by_devpath(path, slot_location);
      slot_rc < 0) {
    // Not fatal: slot_location_ keeps its earlier value, such as the slot recorded in the
    // configuration.
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid_, slot_rc);
  } else {
    slot_location_ = slot_location;
    spdlog::info("PD{} guid: {} slot bdf: {}", pd_id_, guid_, format_pci_location(slot_location_));
    led_->load_port_regs(slot_location_, -1);
    led_->slot_of(slot_location_, led_slot_id_);
  }
  set_dev_path(path);

  // A handle left from an earlier initialisation is dropped before one is opened on the current
  // path.
  if (held_handle_) {
    spdlog::debug("Release unexpectedly existing pd handle");
    held_handle_.reset();
  }
  if (server_settings().hold_pd_handle) {
    held_handle_ = open_device_handle(dev_path_);
    // Once the settings ask for a held handle, failing to open it fails the whole initialisation.
    if (!held_handle_) return init_failed(-EIO);
  }
  if (path_rc == 0) get_bdf_by_devpath(path, device_location_);

  // The last step that can fail the initialisation; what follows fills fields or logs its errors.
  if (!take_driver_slot(info_.pd_slot)) return init_failed(-EINVAL);
  model_ = fixed_text(info_.model, sizeof info_.model);
  serial_ = trimmed(fixed_text(info_.serial, sizeof info_.serial));
  size_data_area(info_.capacity_sectors);
  queue_count_ = info_.io_queue_count;
  // A driver value of 64 becomes 15, while the smallest accepted value, 8, stays 8.
  queue_len_ = std::min<int>(info_.queue_len, kMaxQueueLen);
  lba_shift_ = info_.lba_shift;
  timeout_ms_ = static_cast<int>(info_.timeout_ms);
  io_param_ = static_cast<int>(info_.io_param);
  // The driver can turn forwarding on over the configuration; a zero here does not turn it off.
  if (info_.force_dblfwd != 0) {
    dblfwd_ = true;
    force_kmem_ = true;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id_);
  }
  update_state(how);
  nvme_identify_by_devpath(dev_path_, features_);

  NvmeSmartLog log{};
  // Read directly, so that smart_ has values without waiting for the worker's first pass. A
  // failure is logged and the drive stays in service.
  if (nvme_get_smart_by_devpath(dev_path_, log) == 0) {
    smart_.take(log);
    spdlog::trace(
        "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
        "spare_thresh={}, wearout={}",
        pd_id_, smart_.temperature, log[0], log[3], log[4], log[5]);
  } else {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id_);
  }
  if (flags_ & dvapi::PDF_VWC_OFF) set_vwc(0);
  resume_smart();
  return 0;
}

DmaBuffer NVMePCIDrive::get_doorbell_page() {
  // With forwarding, the doorbells are written to this slot's page in the DMA space instead of the
  // controller's own registers.
  return dblfwd_ ? dma_->pd_page(pd_slot_) : doorbell_page_;
}

// Forwarded doorbells use a fixed stride of 4; mapped ones use the stride the controller reported.
int NVMePCIDrive::get_doorbell_stride() { return dblfwd_ ? 4 : info_.doorbell_stride; }

// Can be called again without mapping twice: a valid page is kept. Failures are reported through
// the drive's state, since nothing is returned.
void NVMePCIDrive::setup_dblfwd() {
  if (dblfwd_) {
    // Tested before the cast to unsigned below, which would turn a negative id into a large one.
    if (dg_id_ < 0 || dg_id_ > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id_, dg_id_);
      update_state(-1);
      return;
    }
    const DblfwSetupRequest request{static_cast<std::uint32_t>(pd_slot_),
                                    static_cast<std::uint32_t>(queue_count_),
                                    static_cast<std::uint32_t>(dg_id_)};
    if (const int rc = ioctl_dblfw_setup(*driver_, request); rc < 0) {
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id_, rc);
      update_state(-1);
    }
    return;
  }
  // With no BAR0 address there is nothing to map, and the drive's state is left as it is.
  if (doorbell_page_.valid() || info_.bar0_paddr == 0) return;
  spdlog::debug("PD{}: mapping doorbell address", pd_id_);
  doorbell_page_ = gpu_->map_host(info_.bar0_paddr + kDoorbellPageBytes, kDoorbellPageBytes, false);
  if (!doorbell_page_.valid()) {
    update_state(-1);
    return;
  }
  spdlog::debug("PD{}: mapped doorbell address", pd_id_);
}

void NVMePCIDrive::clear_dblfwd() {
  if (dblfwd_) {
    ioctl_dblfw_clear(*driver_, info_.pd_slot);
    return;
  }
  if (!doorbell_page_.valid()) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id_);
  gpu_->queue_unmap(doorbell_page_.phys, kDoorbellPageBytes);
  // Lets the next setup_dblfwd map again; its valid() test would otherwise keep the unmapped page.
  doorbell_page_ = {};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id_);
}

// Forwarding is taken down before the reset and set up again after it, with the worker paused
// meanwhile so that it starts no log read on a controller in reset.
int NVMePCIDrive::reset_device() {
  pause_smart();
  const auto slot = static_cast<std::uint32_t>(pd_slot_);
  if (dblfwd_) ioctl_dblfw_clear(*driver_, slot);
  const int rc = ioctl_pci_nvme_reset(*driver_, static_cast<std::uint32_t>(dg_id_), slot);
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;  // the worker stays paused
  }
  // Cleared once the reset has succeeded; after a failed one the mark set by internal_io remains.
  internal_io_failed_ = false;
  if (dblfwd_ && !doorbell_page_.valid())
    ioctl_dblfw_setup(*driver_, {slot, static_cast<std::uint32_t>(queue_count_),
                                 static_cast<std::uint32_t>(dg_id_)});
  resume_smart();
  return 0;
}

int NVMePCIDrive::disable_device() {
  pause_smart();  // until the next reset or initialisation
  const auto slot = static_cast<std::uint32_t>(pd_slot_);
  if (dblfwd_) ioctl_dblfw_clear(*driver_, slot);
  const int rc = ioctl_pci_nvme_ctrler_disable(*driver_, slot);
  if (rc < 0) {
    spdlog::error("Failed to disable PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc_all() {
  const int rc = ioctl_pci_nvme_dealloc(*driver_, static_cast<std::uint32_t>(pd_slot_));
  if (rc < 0) spdlog::error("Failed to dealloc PD{}", pd_id_);
  return rc;
}

int NVMePCIDrive::internal_io(PciInternalIoRequest& request) {
  // The drive's own id and slot replace whatever the caller put in the request.
  request.pd_id = static_cast<std::uint32_t>(pd_id_);
  request.pd_slot = static_cast<std::uint32_t>(pd_slot_);
  const int rc = ioctl_pci_internal_io(*driver_, request);
  if (rc != 0) {
    internal_io_failed_ = true;
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id_, rc);
  }
  return rc;
}

// A returning drive is unlocked again, as at construction: a locked one is never readable.
int NVMePCIDrive::hot_plug() {
  // Rejects a drive already present before anything is touched, so its worker, slot and state are
  // undisturbed.
  if (!missing()) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id_, pd_state_name(state_));
    return -plat::kEALREADY;
  }
  start_smart();  // a drive missing at creation has none yet
  if (const int rc = init_drive(1); rc < 0) {
    spdlog::error("{}: init_drive failed: {}", guid_, rc);
    return rc;
  }
  if (sed_unlock() < 0) return refuse_locked();
  spdlog::info("PD{} hotplugged, state {}", pd_id_, pd_state_name(state_));
  return 0;
}

int NVMePCIDrive::hot_remove() {
  if (missing()) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id_, pd_state_name(state_));
    return -plat::kEALREADY;
  }
  // Unlike init_failed, removal does not unbind the controller; it drops the handle, marks the
  // drive missing and forgets the driver slot.
  held_handle_.reset();
  update_state(-1);
  pd_slot_ = -1;
  return 0;
}
