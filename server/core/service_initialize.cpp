// DravoService::Initialize: the start's frame around ServiceStartup, and what
// the start and the creation make their drives with.
#include "platform/error_codes.h"
#include "server/base/bugcheck.h"
#include "server/core/dravo_service.h"

int DravoService::Initialize() {
  if (live_services_.load(std::memory_order_relaxed) != 1)
    bugcheck_failed("DravoService::Initialize", __LINE__);
  ServiceLock lock(service_mutex_);
  // Declared after the lock: a failure is undone before the lock is released.
  RollbackList undo;
  undo.Push([this] {
    service_lock.assert_held();
    startup_.ReleaseBuilt();
    inventory_.ReleasePds();
    rollback_list_->Run();
  });
  if (readiness_.started()) {
    undo.Dismiss();
    return -plat::kEALREADY;
  }
  if (int rc = startup_.Prepare(); rc < 0) return rc;
  if (int rc = startup_.BuildFromRecord(drive_factory(), drive_services()); rc < 0) return rc;
  commit_.Commit();
  inventory_.LoadSpares();
  gpu_thread_.Start();  // a thread that cannot start ends the process
  worker_thread_.Start();
  if (!inventory_.groups().empty()) KickGpuThread(false);
  undo.Dismiss();
  readiness_.set_started(true);
  return 0;
}

DriveFactory DravoService::drive_factory() const {
  return {driver_, platform_.dma_space, platform_.gpu_device, led_manager_, platform_.ipc_page, drive_services()};
}
