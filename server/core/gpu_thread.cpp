// The GPU thread, and the kick that restarts or stops it.
#include "server/core/gpu_thread.h"

#include <cstdlib>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/base/task_group.h"
#include "server/core/pending_dg_destroys.h"
#include "server/core/config_commit.h"
#include "server/core/start_thread.h"
#include "server/core/stripe_cache_key.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/gpu/gpu_run.h"

GpuThread::GpuThread(ServiceMutex& service_mutex, ConfigCommit& commit, ServiceInventory& inventory,
                     DravoHandlePtr driver, ServicePlatform platform, int cpu_count)
    : service_mutex_(service_mutex), commit_(commit), inventory_(inventory),
      driver_(std::move(driver)), platform_(std::move(platform)), cpu_count_(cpu_count) {}

void GpuThread::Start() {
  ipc_store(platform_.ipc_page->gpu_error, 0);
  ipc_store(platform_.ipc_page->gpu_halted, std::uint8_t{0});
  {
    AnnotatedLock lock(mutex_);
    ended_ = false;
  }
  running_ = true;
  thread_ = start_thread("DravoService::GpuThreadMain", [this] { Main(); });
}

void GpuThread::Join() {
  if (!thread_.joinable()) return;
  {
    // A thread parked by a halt that was cleared since goes on only when woken,
    // through its kernel exit: the joiner holds the service lock and waits for
    // it as a kicker does.
    AnnotatedLock lock(mutex_);
    kicker_.take();
    wake_.notify_all();
  }
  thread_.join();
  kicker_.release();
}

void GpuThread::Main() {
  spdlog::info("gpu thread: started");
  platform_.gpu_device->select();
  IPCPage& page = *platform_.ipc_page;
  // The queue-pair records rewritten for the coming launch only: records of
  // live queues handed in again would restart queues the members are using.
  std::set<int> dirty_qp_set;
  AnnotatedLock lock(mutex_);
  while (running_) {
    if (!ipc_versions_differ(page)) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", ipc_load(page.wanted_version),
                    ipc_load(page.running_version));
      platform_.gpu_device->flush_unmaps();
      lock.wait(wake_);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel",
                  ipc_load(page.running_version), ipc_load(page.wanted_version));
    std::int32_t queues_per_pd = 0;
    {
      AssertKickerWaits();
      ServiceLockStandIn step(service_mutex_);
      queues_per_pd = PrepareLaunch(dirty_qp_set);
    }
    const bool idle = AllDrivesIdle();
    spdlog::info("gpu thread: launch gpu kernel");
    gpu_run(*platform_.gpu_device, *platform_.dma_space, lock, wake_, relaunched_, platform_.ipc_page_buffer,
            static_cast<unsigned>(cpu_count_), static_cast<unsigned>(queues_per_pd),
            dirty_qp_set, idle, false);
    dirty_qp_set.clear();
    spdlog::info("gpu thread: gpu kernel exited");
    AssertKickerWaits();
    ServiceLockStandIn step(service_mutex_);
    AfterKernelExit();
  }
  ended_ = true;
  relaunched_.notify_all();
  spdlog::info("gpu thread: exited");
}

void GpuThread::AssertKickerWaits() const {
  if (kicker_.waiting()) return;
  spdlog::critical("gpu thread: service state touched with no kicker waiting");
  std::abort();
}

std::int32_t GpuThread::PrepareLaunch(std::set<int>& dirty_qp_set) {
  IPCPage& page = *platform_.ipc_page;
  for (auto& [dg_id, dg] : inventory_.groups()) {
    dg->update_gpu_record();
    inventory_.RecordDg(*dg);
    if (!dg_state_is_online(dg->state())) continue;
    for (const auto& member : dg->members()) {
      if (!member || !pd_state_is_active(member->state())) continue;
      const auto queues = static_cast<std::uint32_t>(member->queue_count());
      const auto current = static_cast<std::uint32_t>(queues_per_pd_);
      if (current == 0 || current > queues) queues_per_pd_ = static_cast<std::int32_t>(queues);
    }
  }
  commit_.Commit();

  // Found before the publication: a slot is turning active when only its
  // pending copy has members.
  std::vector<std::shared_ptr<DravoDriveGroup>> activating;
  for (int slot = 0; slot < kIpcDgSlots; ++slot) {
    if (ipc_load(page.current_dg_slots[slot].member_count) != 0 ||
        ipc_load(page.pending_dg_slots[slot].member_count) == 0)
      continue;
    if (const auto found = inventory_.groups().find(slot); found != inventory_.groups().end())
      activating.push_back(found->second);
  }
  ipc_publish_pending(page);

  dirty_qp_set.clear();
  for (const auto& dg : activating) {
    (void)dg->reset_dg();  // logged there; the slot is published either way
    dg->init_queue_pairs(*platform_.dma_space, dirty_qp_set);
  }
  PrepareQueuedDrives(dirty_qp_set);
  return queues_per_pd_;
}

// Each drive's disable and reset may wait on the driver: one task per drive,
// each collecting its drive's queue pairs in its own slot.
void GpuThread::PrepareQueuedDrives(std::set<int>& dirty_qp_set) {
  std::vector<std::set<int>> drive_qp_sets(pds_to_init_.size());
  ServiceLockLoan loan;
  TaskGroup tasks;
  for (std::size_t i = 0; i < pds_to_init_.size(); ++i) {
    tasks.Add([drive = pds_to_init_[i], &qp_set = drive_qp_sets[i], &loan] {
      ServiceLockBorrow borrow(loan);
      // A drive that fails either step is hot-removed there; the launch goes on.
      (void)drive->disable();
      drive->setup_dblfwd();
      (void)drive->reset();
      drive->reset_qps(qp_set);
      return 0;
    });
  }
  tasks.WaitAll();
  for (const std::set<int>& qp_set : drive_qp_sets) dirty_qp_set.insert(qp_set.begin(), qp_set.end());
  pds_to_init_.clear();
}

void GpuThread::ScheduleReset(std::shared_ptr<DravoPhysicalDrive> drive) {
  pds_to_init_.push_back(std::move(drive));
}

void GpuThread::ScheduleRelease(std::shared_ptr<DravoPhysicalDrive> drive) {
  pds_to_release_.push_back(std::move(drive));
}

void GpuThread::Unschedule(const DravoPhysicalDrive& drive) {
  const auto same = [&drive](const std::shared_ptr<DravoPhysicalDrive>& queued) {
    return queued.get() == &drive;
  };
  std::erase_if(pds_to_init_, same);
  std::erase_if(pds_to_release_, same);
}

void GpuThread::AfterKernelExit() {
  // A failed flush is logged per drive; the next launch does not wait for it.
  for (auto& [dg_id, dg] : inventory_.groups()) (void)dg->flush_vwc_pds();
  for (const auto& drive : pds_to_release_) drive->clear_dblfwd();
  pds_to_release_.clear();
  platform_.gpu_device->flush_unmaps();
}

bool GpuThread::KickAnswered(std::uint64_t asked) const {
  return ended_ || ipc_halted(*platform_.ipc_page) ||
         ipc_load(platform_.ipc_page->running_version) == asked;
}

void GpuThread::Kick(bool shutdown) {
  AnnotatedLock lock(mutex_);
  if (!running_) return;
  // Halted kernels are never relaunched; the queued destructions wait.
  const auto halted = [this] {
    if (!ipc_halted(*platform_.ipc_page)) return false;
    spdlog::warn("kick gpu thread: GPU halted, kernels not relaunched");
    return true;
  };
  if (halted()) return;
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) running_ = false;
  ipc_request_version(*platform_.ipc_page);
  const std::uint64_t asked = ipc_load(platform_.ipc_page->wanted_version);
  kicker_.take();
  wake_.notify_one();
  // A wake without the answer (spurious, or a broadcast of an earlier
  // cycle) must not let a group still being served be destroyed.
  while (!KickAnswered(asked)) lock.wait(relaunched_);
  kicker_.release();
  if (halted()) return;
  for (const int dg_id : take_pending_dg_destroys())
    ioctl_dg_destroy(*driver_, static_cast<std::uint32_t>(dg_id));
  if (!shutdown) ResumeAfterRelaunch();
  spdlog::debug("kick gpu thread End");
}

void GpuThread::ResumeAfterRelaunch() {
  for (auto& [dg_id, dg] : inventory_.groups()) {
    const bool online = dg_state_is_online(dg->state());
    for (auto& [vd_id, vd] : dg->vds()) {
      // Each step logs its own failure; the VD's state answers for it.
      if (online) {
        (void)dg->resume_dg();
        if (vd.started())
          (void)vd.resume();
        else
          (void)vd.start();
      } else if (vd.started()) {
        (void)vd.stop();
      }
    }
  }
  // This platform cannot attach stripe caches: the attempt fails and is ignored.
  for (auto& [cache_key, user] : inventory_.stripe_cache_users()) {
    const auto cache = inventory_.stripe_caches().find(stripe_cache_key(user->dg_id(), user->vd_id()));
    if (cache != inventory_.stripe_caches().end() && user->started() && cache->second->started())
      (void)user->setup_stripe_cache(false);
  }
}
