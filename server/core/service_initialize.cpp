// DravoService::Initialize: the start's frame around ServiceStartup and the
// steps it builds, and what the start and the creation make their drives with.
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
    steps_.reset();  // with the launch lists' drive references
    inventory_.ReleasePds();
    rollback_list_->Run();
  });
  if (readiness_.started()) {
    undo.Dismiss();
    return -plat::kEALREADY;
  }
  if (int rc = startup_.Prepare(); rc < 0) return rc;
  BuildSteps();
  if (int rc = startup_.BuildFromRecord(drive_factory(), drive_services(), steps_->gpu_thread);
      rc < 0)
    return rc;
  commit_.Commit();
  inventory_.LoadSpares();
  steps_->gpu_thread.Start();  // a thread that cannot start ends the process
  steps_->worker_thread.Start();
  if (!inventory_.groups().empty()) KickGpuThread(false);
  undo.Dismiss();
  readiness_.set_started(true);
  return 0;
}

DriveFactory DravoService::drive_factory() const {
  return {driver_, platform_.dma_space, platform_.gpu_device, led_manager_, platform_.ipc_page, drive_services()};
}
