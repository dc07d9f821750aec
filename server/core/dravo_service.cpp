#include "server/core/dravo_service.h"

#include <algorithm>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "server/base/resource_update_notifier.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/core/service_teardown.h"
#include "server/store/event_db.h"

namespace {

constexpr const char* kGpuAsserted = "GPU Asserted: Force shutdown required.";

// The kernels reported a fatal error or were stopped for good: logs that the
// process must be ended by force.
bool gpu_asserted(const IPCPage* page) {
  if (page == nullptr || !ipc_halted(*page)) return false;
  spdlog::warn(kGpuAsserted);
  return true;
}

// The shutdown kick, then the join; false when the kernels halted instead.
bool stop_gpu_thread(GpuThread& gpu_thread, const IPCPage* page) DRAVO_REQUIRES(service_lock) {
  gpu_thread.Kick(true);
  // Halted kernels keep the thread parked inside gpu_run for good.
  if (gpu_asserted(page)) return false;
  gpu_thread.Join();
  return true;
}

}  // namespace

DravoService::DravoService(DravoHandlePtr driver, std::shared_ptr<dvapi::DravoConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count)
    : rollback_list_(std::make_unique<RollbackList>()),
      hotspare_manager_(config),
      led_manager_(DravoLedManager::instance(driver)),
      driver_(std::move(driver)),
      config_(std::move(config)),
      config_uuid_low_(config_->uuid_low()),
      config_uuid_high_(config_->uuid_high()),
      notifier_(std::move(notifier)),
      cpu_count_(cpu_count),
      commit_(physical_drives_, *config_, notifier_),
      health_checks_(commit_, physical_drives_, drive_groups_, hotspare_manager_, *config_, *notifier_,
                     platform_, gpu_thread_),
      drive_hotplug_(commit_, physical_drives_, drive_groups_, *config_, platform_, gpu_thread_),
      gpu_thread_(service_mutex_, commit_, drive_groups_, *config_,
                  stripe_cache_users_, stripe_caches_, driver_, platform_, cpu_count_),
      device_events_(service_mutex_, readiness_, physical_drives_, drive_groups_, *config_,
                     driver_, notifier_, clean_on_arrival_, write_cache_on_arrival_,
                     drive_hotplug_,
                     [this]() DRAVO_REQUIRES(service_lock) { KickGpuThread(false); }),
      worker_thread_(service_mutex_, commit_, health_checks_, gpu_thread_, platform_),
      startup_({.undo = *rollback_list_,
                .platform = platform_,
                .notifier = notifier_,
                .readiness = readiness_,
                .driver = driver_,
                .leds = *led_manager_,
                .config = *config_,
                .drives = physical_drives_,
                .groups = drive_groups_,
                .gpu = gpu_thread_,
                .stripe_cache_users = stripe_cache_users_,
                .stripe_caches = stripe_caches_}),
      pd_roster_(*this, commit_, physical_drives_, hotspare_manager_, *config_, gpu_thread_,
                 platform_),
      pd_replacer_(*this, commit_, pd_roster_, physical_drives_, drive_groups_, *config_, driver_),
      pd_edits_(commit_, gpu_thread_, drive_groups_, hotspare_manager_, *config_, *led_manager_),
      dg_edits_(commit_, gpu_thread_, *config_, *led_manager_),
      vd_changes_(commit_, *config_, drive_groups_, stripe_cache_users_, stripe_caches_, platform_) {
  live_services_.fetch_add(1, std::memory_order_relaxed);
}

// The undo steps empty members declared after the list, so they run before
// any member is destroyed (after a Shutdown the list is already empty).
DravoService::~DravoService() {
  rollback_list_->Run();
  live_services_.fetch_sub(1, std::memory_order_relaxed);
}

DriveServices DravoService::drive_services() const {
  return {platform_.cc_manager, platform_.event_db, notifier_};
}

grpc::Status DravoService::CheckServiceReady() const { return readiness_.Check(); }

void DravoService::KickGpuThread(bool shutdown) { gpu_thread_.Kick(shutdown); }

void DravoService::handle_disk_added(const std::string& path) { device_events_.disk_added(path); }

void DravoService::handle_disk_removed(const std::string& path) {
  device_events_.disk_removed(path);
}

void DravoService::handle_nvme_subsys_added(const std::string& identity) {
  device_events_.nvme_subsys_added(identity);
}

void DravoService::HandleKernelEvent(std::int32_t kind, const std::string& name) {
  device_events_.kernel_event(kind, name);
}

bool DravoService::CanStop() {
  ServiceLock lock(service_mutex_);
  if (!readiness_.started()) return true;
  if (gpu_asserted(platform_.ipc_page)) return false;
  for (auto& [dg_id, dg] : drive_groups_) {
    for (auto& [vd_id, vd] : dg->vds()) {
      if (dg->check_vd(vd_id) < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

bool DravoService::Shutdown() {
  ServiceLock lock(service_mutex_);
  if (!readiness_.started()) return true;
  if (gpu_asserted(platform_.ipc_page)) return false;
  offline_vd_disks(drive_groups_);
  worker_thread_.Stop();
  detach_stripe_caches(stripe_cache_users_);
  if (!stop_gpu_thread(gpu_thread_, platform_.ipc_page)) return false;
  stop_drive_groups(drive_groups_, *config_);
  if (platform_.cc_manager) platform_.cc_manager->save_task();
  commit_.Commit();
  // The pairs point into the groups' VDs.
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  drive_groups_.clear();
  // The spares and the launch lists hold drives too; they go with the map.
  hotspare_manager_ = HotspareManager{config_};
  gpu_thread_.DropScheduled();
  release_physical_drives(physical_drives_);
  readiness_.set_started(false);
  rollback_list_->Run();
  return true;
}
