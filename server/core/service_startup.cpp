// The service's bring-up from its stored record, and the drive task it runs in parallel.
#include "server/core/service_startup.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/nvml.h"
#include "platform/win32_sleep.h"
#include "server/core/service_clock.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/base/task_group.h"
#include "server/base/server_settings.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/gpu/hw_sch_mode.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/core/gpu_thread.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/store/cc_manager.h"
#include "server/store/event_db.h"
#include "server/store/sed_key_store.h"

namespace {

// The one GPU the service drives.
constexpr int kCudaDevice = 0;

// NVML is initialised once per process; later calls get the first outcome.
plat::nvmlReturn_t init_nvml_once() {
  // The outcome is kept in a static as well, because call_once counts a normal return as done
  // whatever nvmlInit answered: a failed initialisation is not tried again in this process.
  static std::once_flag once;
  static plat::nvmlReturn_t result = plat::NVML_SUCCESS;
  std::call_once(once, [] { result = plat::nvmlInit(); });
  return result;
}


}  // namespace

// Runs as one of several parallel tasks and writes its result only to its own slot. On failure the
// slot stays null, which is how InitPhysicalDrives tells the drives that came up from those that
// did not.
int ServiceStartup::InitPdTask(const DriveFactory& factory, const dvapi::PhysicalDriveConfig& entry,
                               bool empty_key_stored, const MetadataStamp& stamp,
                               std::shared_ptr<DravoPhysicalDrive>& slot) {
  auto drive = factory.make(entry);
  if (!drive) {
    spdlog::error("Failed to initialize PD{}", entry.pd_id());
    return -EIO;
  }
  // The type test must come before the cast: static_cast checks nothing at run time, so the
  // downcast holds only for PDT_NVME_PCI drives.
  if (empty_key_stored && drive->pd_type() == dvapi::PDT_NVME_PCI)
    (void)static_cast<NVMePCIDrive&>(*drive).refuse_with_empty_key();
  // A copy that does not match marks the drive offline, which its state shows below.
  (void)drive->CheckMetadata(stamp.epoch, stamp.uuid_high, stamp.uuid_low);
  // Only a PCI drive that is in use lights the LED; a missing drive without PDF_USED leaves it as
  // it is.
  if (drive->state() == dvapi::PDS_MISSING && drive->pd_type() == dvapi::PDT_NVME_PCI &&
      (drive->flags() & dvapi::PDF_USED) != 0) {
    spdlog::info("PD{} is missing during init, light missing LED", entry.pd_id());
    factory.led->set_pattern(drive->GetLedInfo(), dvapi::LP_MISSING);
  }
  // A missing or offline drive still fills its slot and counts as a success, so its group can find
  // it later and the start goes on.
  slot = std::move(drive);
  return 0;
}

// The order matters: the DMA space needs the GPU, and the control page lies in the DMA space. The
// steps that open something push its undo right after opening it, so a failing step can simply
// return and leave the release to the undo list.
int ServiceStartup::Prepare() {
  if (int rc = OpenEventLogAndChecks(); rc < 0) return rc;
  if (int rc = ApplyGpuModeSettings(); rc < 0) return rc;
  if (int rc = OpenGpu(); rc < 0) return rc;
  ResetIpcPage();
  ApplyLedConfig();
  // Gives the LED and slot changes time to settle before the drives come up.
  plat::Sleep(static_cast<plat::DWORD>(service_settle_time().count()));
  return 0;
}

// Each stage feeds the next: groups find their members among the drives entered first, and caches
// are paired last because a VD's cache may belong to a group that is built after the VD's own.
int ServiceStartup::BuildFromRecord(const DriveFactory& factory, const DriveServices& services,
                                    GpuThread& gpu) {
  if (int rc = InitPhysicalDrives(factory); rc < 0) return rc;
  // Bringing a drive up can change its state, so the record is refreshed from the live drives
  // before the groups are built.
  for (auto& [guid, drive] : service_.inventory.drives()) service_.inventory.RecordPd(*drive);
  ServiceInventory::StripeCacheMap stored_pairs;
  if (int rc = BuildDriveGroups(services, gpu, stored_pairs); rc < 0) return rc;
  PairStripeCaches(stored_pairs);
  return 0;
}

int ServiceStartup::OpenEventLogAndChecks() {
  service_.platform.event_db = DravoEventDB::instance();
  if (!service_.platform.event_db) {
    spdlog::error("Failed to initialize event DB");
    return -EINVAL;
  }
  // The undo captures a reference to the platform's member, not a copy, so that it empties the
  // member itself; the platform must outlive the undo list.
  service_.undo.Push([&event_db = service_.platform.event_db] { event_db.reset(); });
  service_.platform.cc_manager =
      std::make_shared<CCManager>(service_.inventory.mutable_config().mutable_cc_conf(), service_.notifier);
  service_.undo.Push([&cc_manager = service_.platform.cc_manager] { cc_manager.reset(); });
  return 0;
}

// Applies at most one of the two settings, tcc taking precedence over hags. A needed reboot is
// noted in the readiness flags and then fails the start, so that later calls are refused with the
// matching reboot text.
int ServiceStartup::ApplyGpuModeSettings() {
  if (const plat::nvmlReturn_t rc = init_nvml_once(); rc != plat::NVML_SUCCESS) {
    spdlog::error("Failed to initialize NVML: {}", plat::nvmlErrorString(rc));
    return -EINVAL;
  }
  const ServerSettings settings = server_settings();
  if (settings.tcc) {
    bool reboot_needed = false;
    if (!set_mcdm_driver_model(kCudaDevice, reboot_needed)) return -EINVAL;
    if (reboot_needed) service_.readiness.RequireMcdmReboot();
  } else if (settings.hags) {
    bool reboot_needed = false;
    set_hw_sch_mode(reboot_needed);
    if (reboot_needed) service_.readiness.RequireHagsReboot();
  }
  return service_.readiness.reboot_needed() ? -EINVAL : 0;
}

// Opens the device, then the DMA space on it, then uploads the tables through that space's pool.
// Each undo is pushed only once its step has succeeded.
int ServiceStartup::OpenGpu() {
  service_.platform.gpu_device = GPUDevice::create(service_.driver, kCudaDevice);
  if (!service_.platform.gpu_device) {
    spdlog::error("Failed to get GPU device");
    return -EINVAL;
  }
  service_.undo.Push([&gpu_device = service_.platform.gpu_device] { gpu_device.reset(); });
  service_.platform.dma_space = SetupHostDMA(service_.driver, service_.platform.gpu_device);
  if (!service_.platform.dma_space) {
    spdlog::error("Failed to setup host DMA memory");
    return -ENOMEM;
  }
  service_.undo.Push([&dma_space = service_.platform.dma_space] { dma_space.reset(); });
  if (gpu_upload_tables(service_.platform.dma_space->dma_pool(), service_.platform.dma_space->addr_offs(),
                        service_.platform.dma_space->bar1_record()) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -ENOMEM;
  }
  service_.undo.Push([] { gpu_free_tables(); });
  return 0;
}

// Needs the DMA space from OpenGpu, and must run before BuildDriveGroup, which hands this page
// pointer to every group it creates. The pointer is only a view into the buffer kept beside it.
void ServiceStartup::ResetIpcPage() {
  service_.platform.ipc_page_buffer = service_.platform.dma_space->ipc_page();
  service_.platform.ipc_page = static_cast<IPCPage*>(service_.platform.ipc_page_buffer.host);
  ipc_page_reset(*service_.platform.ipc_page);
}

// The stored configuration wins only if it exists and auto_import is off; otherwise the platform's
// is applied and also written to the record. If the platform's cannot be loaded, no configuration
// is set, and the start goes on regardless.
void ServiceStartup::ApplyLedConfig() {
  if (service_.inventory.config().has_led_conf() && !service_.inventory.config().led_conf().auto_import()) {
    service_.leds.set_config(service_.inventory.config().led_conf());
    return;
  }
  dvapi::LedConfig platform_config;
  if (service_.leds.load_platform_config(platform_config) != 0) return;
  service_.leds.set_config(platform_config);
  config_set_led_config(service_.inventory.mutable_config(), platform_config);
}

int ServiceStartup::InitPhysicalDrives(const DriveFactory& factory) {
  // The tasks read their own copies; the record keeps the keys as working copies.
  std::vector<dvapi::PhysicalDriveConfig> entries;
  // Runs parallel to entries, index for index. Its elements are packed bits that cannot be bound
  // to a bool reference, so each task captures its flag by value.
  std::vector<bool> empty_keys;
  for (auto& [pd_id, entry] : *service_.inventory.mutable_config().mutable_pd_map_v3()) {
    const std::optional<std::string> key = config_get_sed_key(service_.inventory.config(), entry.guid(), 0);
    // Set before the push_back below, so that the task's copy carries the key too.
    entry.set_sed_key(key.value_or(""));
    entries.push_back(entry);
    empty_keys.push_back(key && key->empty());
  }
  const dvapi::DravoConfig& config = service_.inventory.config();
  const MetadataStamp stamp{config.config_epoch(), config.uuid_high(), config.uuid_low()};
  // Sized up front so that the slots never move: each task holds a reference to its own.
  std::vector<std::shared_ptr<DravoPhysicalDrive>> drives(entries.size());
  // Declared before the task group, as are the stamp and the slots, since the tasks refer to all
  // of them; locals are destroyed in reverse order, so the group goes first.
  ServiceLockLoan loan;
  TaskGroup tasks;
  for (std::size_t i = 0; i < entries.size(); ++i)
    tasks.Add([&factory, &stamp, &entry = entries[i], empty_key = static_cast<bool>(empty_keys[i]), &drive = drives[i], &loan] {
      ServiceLockBorrow borrow(loan);
      return InitPdTask(factory, entry, empty_key, stamp, drive);
    });
  // The slots are written without a lock of their own and may be read only after this wait.
  const int rc = tasks.WaitAll();
  // Also on a failure: the undo releases the drives that came up.
  for (auto& drive : drives)
    if (drive) service_.inventory.EnterStoredPd(std::move(drive));
  if (rc < 0) {
    spdlog::error("Initialize failed: some PD got error: {}", rc);
    return rc;
  }
  return 0;
}

int ServiceStartup::BuildDriveGroups(const DriveServices& services, GpuThread& gpu,
                                     ServiceInventory::StripeCacheMap& stored_pairs) {
  // Stops at the first group that fails. The groups built before it are already in the inventory,
  // where ReleaseBuilt finds them.
  for (const auto& [dg_id, entry] : service_.inventory.config().dg_map())
    if (int rc = BuildDriveGroup(entry, services, gpu, stored_pairs); rc < 0) return rc;
  return 0;
}

int ServiceStartup::BuildDriveGroup(const dvapi::DriveGroupConfig& entry,
                                    const DriveServices& services, GpuThread& gpu,
                                    ServiceInventory::StripeCacheMap& stored_pairs) {
  const int dg_id = entry.dg_id();
  const auto& stored_members = entry.physical_drives_map();
  // The alias, which the member function PhysicalDriveList hides.
  ::PhysicalDriveList members(stored_members.size());
  // The vector has exactly as many slots as there are stored members, so refusing out-of-range and
  // repeated indexes also proves that no slot stays empty. Indexes 0, 1 and 3 give three slots,
  // and 3 is refused. The loops below rely on this when they dereference members unchecked.
  for (const auto& [index, guid] : stored_members) {
    if (index < 0 || static_cast<std::size_t>(index) >= members.size() || members[index]) {
      spdlog::error("Invalid member index {} of DG{}", index, dg_id);
      return -EIO;
    }
    const auto found = service_.inventory.drives().find(guid);
    if (found == service_.inventory.drives().end()) {
      spdlog::error("Device not found: guid = {}", guid);
      return -EIO;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
    members[index] = found->second;
  }

  // A stored group with VDs holds data: its members are not deallocated.
  const bool may_dealloc = entry.virtual_drives_map().empty();
  auto dg = DravoDriveGroup::create(dg_id, entry.mode(), entry.block_num(), members,
                                    service_.platform.ipc_page, service_.driver, entry.flags(), entry.uuid(),
                                    static_cast<std::int64_t>(entry.sync_pos()), entry.init_type(),
                                    entry.rebuild_speed(), may_dealloc, services);
  dg->set_rebuild_speed(entry.rebuild_speed());
  // Until EnterDg the group belongs to this function alone and ReleaseBuilt cannot see it, so an
  // error exit after a successful start has to stop the group itself.
  if (const int rc = dg->start_dg(); rc < 0) {
    spdlog::error("Failed to create DG{}: {}", dg_id, rc);
    return rc;
  }
  for (const auto& member : members)
    if (member->state() == dvapi::PDS_ONLINE || member->state() == dvapi::PDS_REBUILD)
      gpu.ScheduleReset(member);

  const auto& stored_vds = entry.virtual_drives_map();
  // Walks the ids by number, as a protobuf map has no defined order, which also requires them to
  // run from 0 without gaps. Stored ids 0 and 2 make a size of 2, so the lookup of 1 fails and the
  // group is refused.
  for (int vd_id = 0; vd_id < static_cast<int>(stored_vds.size()); ++vd_id) {
    const auto found = stored_vds.find(vd_id);
    DravoVirtualDrive* vd = found == stored_vds.end() ? nullptr : dg->create_vd(found->second);
    if (!vd) {
      spdlog::error("Invalid VD records of DG{}", dg_id);
      (void)dg->stop_dg();  // the start fails with the record's error
      return -EIO;
    }
    // A negative value means that the VD has no cache. The VD pointer stays usable after this
    // function, because EnterDg moves the pointer to the group, not the group.
    if (found->second.cache_dg_vd_id() >= 0) stored_pairs[found->second.cache_dg_vd_id()] = vd;
  }
  // Must precede EnterDg, which leaves dg moved-from.
  service_.inventory.RecordDg(*dg);
  service_.inventory.EnterDg(std::move(dg));
  return 0;
}

// A cache that cannot be found is only warned about: its user VD stays in service without the
// pairing, and the start does not fail.
void ServiceStartup::PairStripeCaches(const ServiceInventory::StripeCacheMap& stored_pairs) {
  for (const auto& [cache_key, user] : stored_pairs) {
    // The key packs the cache's group above bit 16 and its VD in the low 16 bits: 0x20003 is VD3
    // of DG2.
    const auto dg = service_.inventory.groups().find(cache_key >> 16);
    DravoVirtualDrive* cache =
        dg == service_.inventory.groups().end() ? nullptr : dg->second->find_vd(cache_key & 0xFFFF);
    if (!cache) {
      spdlog::warn("Stripe cache DG{}/VD{} of DG{}/VD{} not found; skipped", cache_key >> 16,
                   cache_key & 0xFFFF, user->dg_id(), user->vd_id());
      continue;
    }
    service_.inventory.PairStripeCache(*user, *cache);
  }
}

// Nothing of a failed start stays live: the groups it started are destroyed
// in the driver.
void ServiceStartup::ReleaseBuilt() {
  // A group the driver refuses to stop is logged there; the rest still go.
  for (auto& [dg_id, dg] : service_.inventory.groups()) (void)dg->stop_dg();
  // Comes after the loop, because the groups must still be in the map to be stopped. It drops
  // those that refused to stop as well.
  service_.inventory.DropGroups();
}
