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
      startup_({.undo = *rollback_list_,
                .platform = platform_,
                .notifier = notifier_,
                .readiness = readiness_,
                .driver = driver_,
                .leds = *led_manager_,
                .inventory = inventory_}) {
  live_services_.fetch_add(1, std::memory_order_relaxed);
}

// The undo steps empty members declared after the list, so they run before
// any member is destroyed (after a Shutdown the list is already empty); the
// steps go first, as in Shutdown, so that the undo drops the platform's last
// references.
DravoService::~DravoService() {
  steps_.reset();
  rollback_list_->Run();
  live_services_.fetch_sub(1, std::memory_order_relaxed);
}

void DravoService::BuildSteps() {
  const ServiceOwners owners{.mutex = service_mutex_,
                             .commit = commit_,
                             .inventory = inventory_,
                             .driver = driver_,
                             .notifier = notifier_,
                             .leds = *led_manager_,
                             .cpu_count = cpu_count_};
  steps_ = std::make_unique<ServiceSteps>(owners, platform_, drive_factory());
}

DriveServices DravoService::drive_services() const {
  return {platform_.cc_manager, platform_.event_db, notifier_};
}

grpc::Status DravoService::CheckServiceReady() const { return readiness_.Check(); }

void DravoService::KickGpuThread(bool shutdown) {
  if (steps_) steps_->gpu_thread.Kick(shutdown);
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
  steps_->worker_thread.Stop();
  detach_stripe_caches(inventory_.stripe_cache_users());
  if (!stop_gpu_thread(steps_->gpu_thread, platform_.ipc_page)) return false;
  stop_drive_groups(inventory_);
  if (platform_.cc_manager) platform_.cc_manager->save_task();
  commit_.Commit();
  // The spares and the launch lists hold drives too; they go with the map.
  inventory_.DropGroupsAndSpares();
  readiness_.set_started(false);
  steps_.reset();
  inventory_.ReleasePds();
  rollback_list_->Run();
  return true;
}
