// DravoService::handle_nvme_subsys_added and HandleKernelEvent: a configured
// NVMe drive that turns up under the operating system's driver goes back to
// the storage driver, whose drive-added event then brings it back into service.
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/kernel_event.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/store/sed_key_store.h"

namespace {

std::string without_trailing(std::string text, const char* characters) {
  text.erase(text.find_last_not_of(characters) + 1);
  return text;
}

}  // namespace

void DravoService::handle_nvme_subsys_added(const std::string& raw_identity) {
  const std::string identity = without_trailing(raw_identity, " \t\r\n");
  ServiceLock lock(service_mutex_);
  spdlog::debug("{}: {}", "DravoService::handle_nvme_subsys_added", identity);
  if (!initialized_) return;
  const auto found = physical_drives_.find(identity);
  if (found == physical_drives_.end() || found->second->pd_type() != dvapi::PDT_NVME_PCI) return;
  auto& drive = static_cast<NVMePCIDrive&>(*found->second);
  // The unlock goes through the drive's storage-driver slot. A drive that was
  // pulled holds none until the driver has taken it again; its hot-plug then
  // unlocks it, and hands it back when the key is refused: it is not taken
  // again until the configuration holds another key for it.
  drive.renew_key(config_get_sed_key(*config_, identity, 0));
  if (drive.key_refused()) return;
  if (drive.pd_slot() >= 0 && drive.sed_unlock() < 0) return;
  if (drive.doorbell_forwarding()) ioctl_forcekmem_set(*driver_, identity);
  bind_nqn(identity);
}

void DravoService::HandleKernelEvent(std::int32_t kind, const std::string& raw_name) {
  const std::string name = without_trailing(raw_name, " ");
  ServiceLock lock(service_mutex_);
  if (kind != KE_IO_ACTIVITY) spdlog::info("dravo event {} nqn {}", kind, name);
  if (!initialized_) return;
  switch (kind) {
    case KE_DRIVE_ADDED:
      if (drive_hotplug_.drive_added(name, true)) KickGpuThread(false);
      break;
    case KE_DRIVE_REMOVED:
      if (drive_hotplug_.drive_removed(name)) KickGpuThread(false);
      break;
    case KE_DRIVE_RESET:
      spdlog::debug("{}", "DravoService::handle_pd_reset");
      break;
    case KE_DRIVE_ERROR:
      spdlog::debug("{}", "DravoService::handle_pd_error");
      break;
    default:
      break;
  }
}
