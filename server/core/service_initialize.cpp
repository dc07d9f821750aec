// DravoService::Initialize and the drive task it runs in parallel.
#include <cerrno>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/error_codes.h"
#include "platform/nvml.h"
#include "platform/win32_sleep.h"
#include "server/base/bugcheck.h"
#include "server/core/dravo_service.h"
#include "server/core/service_clock.h"
#include "server/base/task_group.h"
#include "server/base/server_settings.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/gpu/hw_sch_mode.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/store/event_db.h"
#include "server/store/sed_key_store.h"

namespace {

// The one GPU the service drives.
constexpr int kCudaDevice = 0;

// NVML is initialised once per process; later calls get the first outcome.
plat::nvmlReturn_t init_nvml_once() {
  static std::once_flag once;
  static plat::nvmlReturn_t result = plat::NVML_SUCCESS;
  std::call_once(once, [] { result = plat::nvmlInit(); });
  return result;
}

// The record's stamp that each drive's stored copy is checked against.
struct MetadataStamp {
  std::uint64_t epoch;
  std::uint64_t uuid_high;
  std::uint64_t uuid_low;
};

// One stored drive's bring-up at start, a task of Initialize on its loan of the
// service lock: the drive goes into the task's own slot.
int init_pd_task(const DriveFactory& factory, const dvapi::PhysicalDriveConfig& entry, bool empty_key_stored,
                 const MetadataStamp& stamp, std::shared_ptr<DravoPhysicalDrive>& slot)
    DRAVO_REQUIRES(service_lock) {
  auto drive = factory.make(entry);
  if (!drive) {
    spdlog::error("Failed to initialize PD{}", entry.pd_id());
    return -EIO;
  }
  if (empty_key_stored && drive->pd_type() == dvapi::PDT_NVME_PCI)
    (void)static_cast<NVMePCIDrive&>(*drive).refuse_with_empty_key();
  // A copy that does not match marks the drive offline, which its state shows below.
  (void)drive->CheckMetadata(stamp.epoch, stamp.uuid_high, stamp.uuid_low);
  if (drive->state() == dvapi::PDS_MISSING && drive->pd_type() == dvapi::PDT_NVME_PCI &&
      (drive->flags() & dvapi::PDF_USED) != 0) {
    spdlog::info("PD{} is missing during init, light missing LED", entry.pd_id());
    factory.led->set_pattern(drive->GetLedInfo(), dvapi::LP_MISSING);
  }
  slot = std::move(drive);
  return 0;
}

}  // namespace

int DravoService::Initialize() {
  if (live_services_.load(std::memory_order_relaxed) != 1)
    bugcheck_failed("DravoService::Initialize", __LINE__);
  ServiceLock lock(service_mutex_);
  // Declared after the lock: a failure is undone before the lock is released.
  RollbackList undo;
  undo.Push([this] {
    service_lock.assert_held();
    ReleaseBuiltObjects();
    rollback_list_->Run();
  });
  if (initialized_) {
    undo.Dismiss();
    return -plat::kEALREADY;
  }
  if (int rc = OpenEventLogAndChecks(); rc < 0) return rc;
  if (int rc = ApplyGpuModeSettings(); rc < 0) return rc;
  if (int rc = OpenGpu(); rc < 0) return rc;
  ResetIpcPage();
  ApplyLedConfig();
  // Gives the LED and slot changes time to settle before the drives come up.
  plat::Sleep(static_cast<plat::DWORD>(service_settle_time().count()));
  if (int rc = InitPhysicalDrives(); rc < 0) return rc;
  for (auto& [guid, drive] : physical_drives_) config_update_pd(*config_, *drive);
  if (int rc = BuildDriveGroups(); rc < 0) return rc;
  PairStripeCaches();
  Commit();
  hotspare_manager_.load(physical_drives_);
  StartThreads();
  if (!drive_groups_.empty()) KickGpuThread(false);
  undo.Dismiss();
  initialized_ = true;
  return 0;
}

int DravoService::OpenEventLogAndChecks() {
  event_db_ = DravoEventDB::instance();
  if (!event_db_) {
    spdlog::error("Failed to initialize event DB");
    return -EINVAL;
  }
  rollback_list_->Push([this] { event_db_.reset(); });
  cc_manager_ = CCManager::instance();
  if (!cc_manager_) {
    spdlog::error("Failed to initialize CC manager");
    return -EINVAL;
  }
  rollback_list_->Push([this] { cc_manager_.reset(); });
  return 0;
}

int DravoService::ApplyGpuModeSettings() {
  if (const plat::nvmlReturn_t rc = init_nvml_once(); rc != plat::NVML_SUCCESS) {
    spdlog::error("Failed to initialize NVML: {}", plat::nvmlErrorString(rc));
    return -EINVAL;
  }
  const ServerSettings settings = server_settings();
  if (settings.tcc) {
    bool reboot_needed = false;
    if (!set_mcdm_driver_model(kCudaDevice, reboot_needed)) return -EINVAL;
    if (reboot_needed) mcdm_switch_pending_ = true;
  } else if (settings.hags) {
    bool reboot_needed = false;
    set_hw_sch_mode(reboot_needed);
    if (reboot_needed) hags_change_pending_ = true;
  }
  return mcdm_switch_pending_ || hags_change_pending_ ? -EINVAL : 0;
}

int DravoService::OpenGpu() {
  gpu_device_ = GPUDevice::create(driver_, kCudaDevice);
  if (!gpu_device_) {
    spdlog::error("Failed to get GPU device");
    return -EINVAL;
  }
  rollback_list_->Push([this] { gpu_device_.reset(); });
  dma_space_ = SetupHostDMA(driver_, gpu_device_);
  if (!dma_space_) {
    spdlog::error("Failed to setup host DMA memory");
    return -ENOMEM;
  }
  rollback_list_->Push([this] { dma_space_.reset(); });
  if (gpu_upload_tables(dma_space_->dma_pool(), dma_space_->addr_offs(),
                        dma_space_->bar1_record()) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -ENOMEM;
  }
  rollback_list_->Push([] { gpu_free_tables(); });
  return 0;
}

void DravoService::ResetIpcPage() {
  ipc_page_buffer_ = dma_space_->ipc_page();
  ipc_page_ = static_cast<IPCPage*>(ipc_page_buffer_.host);
  ipc_page_reset(*ipc_page_);
}

void DravoService::ApplyLedConfig() {
  if (config_->has_led_conf() && !config_->led_conf().auto_import()) {
    led_manager_->set_config(config_->led_conf());
    return;
  }
  dvapi::LedConfig platform_config;
  if (led_manager_->load_platform_config(platform_config) != 0) return;
  led_manager_->set_config(platform_config);
  config_set_led_config(*config_, platform_config);
}

DriveFactory DravoService::drive_factory() const {
  return {driver_, dma_space_, gpu_device_, led_manager_, ipc_page_};
}

int DravoService::InitPhysicalDrives() {
  // The tasks read their own copies; the record keeps the keys as working copies.
  std::vector<dvapi::PhysicalDriveConfig> entries;
  std::vector<bool> empty_keys;
  for (auto& [pd_id, entry] : *config_->mutable_pd_map_v3()) {
    const std::optional<std::string> key = config_get_sed_key(*config_, entry.guid(), 0);
    entry.set_sed_key(key.value_or(""));
    entries.push_back(entry);
    empty_keys.push_back(key && key->empty());
  }
  const DriveFactory factory = drive_factory();
  const MetadataStamp stamp{config_->config_epoch(), config_->uuid_high(), config_->uuid_low()};
  std::vector<std::shared_ptr<DravoPhysicalDrive>> drives(entries.size());
  ServiceLockLoan loan;
  TaskGroup tasks;
  for (std::size_t i = 0; i < entries.size(); ++i)
    tasks.Add([&factory, &stamp, &entry = entries[i], empty_key = static_cast<bool>(empty_keys[i]), &drive = drives[i], &loan] {
      ServiceLockBorrow borrow(loan);
      return init_pd_task(factory, entry, empty_key, stamp, drive);
    });
  const int rc = tasks.WaitAll();
  // Also on a failure: the undo releases the drives that came up.
  for (auto& drive : drives)
    if (drive) physical_drives_.emplace(drive->guid(), std::move(drive));
  if (rc < 0) {
    spdlog::error("Initialize failed: some PD got error: {}", rc);
    return rc;
  }
  return 0;
}

int DravoService::BuildDriveGroups() {
  for (const auto& [dg_id, entry] : config_->dg_map())
    if (int rc = BuildDriveGroup(entry); rc < 0) return rc;
  return 0;
}

int DravoService::BuildDriveGroup(const dvapi::DriveGroupConfig& entry) {
  const int dg_id = entry.dg_id();
  const auto& stored_members = entry.physical_drives_map();
  // The alias, which the member function PhysicalDriveList hides.
  ::PhysicalDriveList members(stored_members.size());
  for (const auto& [index, guid] : stored_members) {
    if (index < 0 || static_cast<std::size_t>(index) >= members.size() || members[index]) {
      spdlog::error("Invalid member index {} of DG{}", index, dg_id);
      return -EIO;
    }
    const auto found = physical_drives_.find(guid);
    if (found == physical_drives_.end()) {
      spdlog::error("Device not found: guid = {}", guid);
      return -EIO;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
    members[index] = found->second;
  }

  // A stored group with VDs holds data: its members are not deallocated.
  const bool may_dealloc = entry.virtual_drives_map().empty();
  auto dg = DravoDriveGroup::create(dg_id, entry.mode(), entry.block_num(), members, ipc_page_,
                                    driver_, entry.flags(), entry.uuid(),
                                    static_cast<std::int64_t>(entry.sync_pos()), entry.init_type(),
                                    entry.rebuild_speed(), may_dealloc, drive_services());
  dg->set_rebuild_speed(entry.rebuild_speed());
  if (const int rc = dg->start_dg(); rc < 0) {
    spdlog::error("Failed to create DG{}: {}", dg_id, rc);
    return rc;
  }
  for (const auto& member : members)
    if (member->state() == dvapi::PDS_ONLINE || member->state() == dvapi::PDS_REBUILD)
      pds_to_init_.push_back(member);

  const auto& stored_vds = entry.virtual_drives_map();
  for (int vd_id = 0; vd_id < static_cast<int>(stored_vds.size()); ++vd_id) {
    const auto found = stored_vds.find(vd_id);
    DravoVirtualDrive* vd = found == stored_vds.end() ? nullptr : dg->create_vd(found->second);
    if (!vd) {
      spdlog::error("Invalid VD records of DG{}", dg_id);
      (void)dg->stop_dg();  // the start fails with the record's error
      return -EIO;
    }
    if (found->second.cache_dg_vd_id() >= 0)
      stripe_cache_users_[found->second.cache_dg_vd_id()] = vd;
  }
  config_update_dg(*config_, *dg);
  drive_groups_.emplace(dg_id, std::move(dg));
  return 0;
}

void DravoService::PairStripeCaches() {
  for (auto it = stripe_cache_users_.begin(); it != stripe_cache_users_.end();) {
    const auto [cache_key, user] = *it;
    const auto dg = drive_groups_.find(cache_key >> 16);
    DravoVirtualDrive* cache = dg == drive_groups_.end() ? nullptr : dg->second->find_vd(cache_key & 0xFFFF);
    if (!cache) {
      spdlog::warn("Stripe cache DG{}/VD{} of DG{}/VD{} not found; skipped", cache_key >> 16,
                   cache_key & 0xFFFF, user->dg_id(), user->vd_id());
      it = stripe_cache_users_.erase(it);
      continue;
    }
    user->set_attached_cache(cache);
    cache->set_cached_vd(user);
    stripe_caches_[stripe_cache_key(user->dg_id(), user->vd_id())] = cache;
    ++it;
  }
}

// Nothing of a failed start stays live: the groups it started are destroyed
// in the driver and the drives are released as Shutdown releases them.
void DravoService::ReleaseBuiltObjects() {
  // A group the driver refuses to stop is logged there; the rest still go.
  for (auto& [dg_id, dg] : drive_groups_) (void)dg->stop_dg();
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  drive_groups_.clear();
  pds_to_init_.clear();
  ReleasePhysicalDrives();
}
