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
      led_manager_(DravoLedManager::instance(driver)),
      driver_(std::move(driver)),
      inventory_(std::move(config)),
      config_uuid_low_(inventory_.config().uuid_low()),
      config_uuid_high_(inventory_.config().uuid_high()),
      notifier_(std::move(notifier)),
      cpu_count_(cpu_count),
      commit_(inventory_, notifier_),
      health_checks_(commit_, inventory_, *notifier_,
                     platform_, gpu_thread_),
      drive_hotplug_(commit_, inventory_, platform_, gpu_thread_),
      gpu_thread_(service_mutex_, commit_, inventory_, driver_, platform_, cpu_count_),
      device_events_(service_mutex_, readiness_, inventory_,
                     driver_, notifier_,
                     drive_hotplug_,
                     [this]() DRAVO_REQUIRES(service_lock) { KickGpuThread(false); }),
      worker_thread_(service_mutex_, commit_, health_checks_, gpu_thread_, platform_),
      startup_({.undo = *rollback_list_,
                .platform = platform_,
                .notifier = notifier_,
                .readiness = readiness_,
                .driver = driver_,
                .leds = *led_manager_,
                .inventory = inventory_,
                .gpu = gpu_thread_}),
      pd_roster_(*this, commit_, inventory_, gpu_thread_,
                 platform_),
      pd_replacer_(*this, commit_, pd_roster_, inventory_, driver_),
      pd_edits_(commit_, gpu_thread_, inventory_, *led_manager_),
      dg_edits_(commit_, gpu_thread_, inventory_, *led_manager_),
      vd_changes_(commit_, inventory_, platform_) {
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
  for (auto& [dg_id, dg] : inventory_.groups()) {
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
  offline_vd_disks(inventory_.groups());
  worker_thread_.Stop();
  detach_stripe_caches(inventory_.stripe_cache_users());
  if (!stop_gpu_thread(gpu_thread_, platform_.ipc_page)) return false;
  stop_drive_groups(inventory_);
  if (platform_.cc_manager) platform_.cc_manager->save_task();
  commit_.Commit();
  // The spares and the launch lists hold drives too; they go with the map.
  inventory_.DropGroupsAndSpares();
  gpu_thread_.DropScheduled();
  inventory_.ReleasePds();
  readiness_.set_started(false);
  rollback_list_->Run();
  return true;
}
