// The worker thread: once a second the health checks under the service lock,
// then the diagnostic report outside it; and the start and stop of both threads.
#include <chrono>

#include <spdlog/spdlog.h>

#include "server/core/diag_report.h"
#include "server/core/dravo_service.h"
#include "server/core/start_thread.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/store/event_db.h"

namespace {

constexpr std::int64_t kEventsKept = 1000;
constexpr auto kPassInterval = std::chrono::seconds(1);
// How often a worker waiting for a busy lock tries it again: it cannot block on
// the lock, since Shutdown stops it while holding the lock.
constexpr auto kLockRetry = std::chrono::milliseconds(10);

}  // namespace

void DravoService::StartThreads() {
  gpu_thread_.Start();
  {
    AnnotatedLock lock(worker_mutex_);
    worker_stopping_ = false;
  }
  worker_thread_ = start_thread("DravoService::WorkerThreadMain", [this] { WorkerThreadMain(); });
}

void DravoService::StopWorker() {
  {
    // Wakes the wait between passes and the wait for the lock this thread holds.
    AnnotatedLock lock(worker_mutex_);
    worker_stopping_ = true;
    worker_wake_.notify_all();
  }
  if (worker_thread_.joinable()) worker_thread_.join();
}

void DravoService::WorkerThreadMain() {
  spdlog::info("worker thread: started");
  // The check tick and the diagnostic report use the GPU.
  gpu_device_->select();
  auto last_locked = std::chrono::steady_clock::now();
  while (true) {
    if (LockForPass(last_locked)) {
      last_locked = std::chrono::steady_clock::now();
      WorkerLockedPass(worker_pass_count_);
      service_mutex_.unlock();
    }
    write_diag_report(*ipc_page_);
    if (!WaitUntilNextPass()) break;
    ++worker_pass_count_;
  }
}

bool DravoService::WaitUntilNextPass() {
  const auto next_pass = std::chrono::steady_clock::now() + kPassInterval;
  AnnotatedLock lock(worker_mutex_);
  while (!worker_stopping_ && std::chrono::steady_clock::now() < next_pass)
    lock.wait_until(worker_wake_, next_pass);
  return !worker_stopping_;
}

// A short operation only delays the checks; a long one makes the pass wait.
bool DravoService::LockForPass(std::chrono::steady_clock::time_point last_locked) {
  if (service_mutex_.try_lock()) return true;
  const std::chrono::milliseconds longest_skip{longest_skip_ms_.load()};
  if (std::chrono::steady_clock::now() - last_locked <= longest_skip) return false;
  AnnotatedLock lock(worker_mutex_);
  while (!worker_stopping_) {
    if (service_mutex_.try_lock()) return true;
    lock.wait_until(worker_wake_, std::chrono::steady_clock::now() + kLockRetry);
  }
  return false;
}

void DravoService::WorkerLockedPass(std::uint64_t pass) {
  if (save_failing_) SaveConfig();
  // Halted kernels report nothing to act on and are never relaunched: the pass
  // only watches the drives until the process is ended.
  if (ipc_halted(*ipc_page_))
    health_checks_.WatchDrives(pass);
  else if (health_checks_.RunAll(pass))
    KickGpuThread(false);
  if (pass % 8 == 0) PurgeOldEvents();
}

void DravoService::PurgeOldEvents() {
  if (!event_db_ || event_db_->count_events() <= kEventsKept) return;
  event_db_->purge_events(0, -1);  // keeps the newest 1000
}
