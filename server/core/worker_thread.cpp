// The worker thread: once a second the health checks under the service lock,
// then the diagnostic report outside it.
#include "server/core/worker_thread.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "server/core/gpu_thread.h"
#include "server/core/health_checks.h"
#include "server/core/config_commit.h"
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

void WorkerThread::Start() {
  {
    AnnotatedLock lock(mutex_);
    stopping_ = false;
  }
  thread_ = start_thread("DravoService::WorkerThreadMain", [this] { Main(); });
}

void WorkerThread::Stop() {
  {
    // Wakes the wait between passes and the wait for the lock this thread holds.
    AnnotatedLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Main() {
  spdlog::info("worker thread: started");
  // The check tick and the diagnostic report use the GPU.
  platform_.gpu_device->select();
  auto last_locked = std::chrono::steady_clock::now();
  while (true) {
    if (LockForPass(last_locked)) {
      last_locked = std::chrono::steady_clock::now();
      LockedPass(pass_count_);
      service_mutex_.unlock();
    }
    WriteDiagReport();
    if (!WaitUntilNextPass()) break;
    ++pass_count_;
  }
}

bool WorkerThread::WaitUntilNextPass() {
  const auto next_pass = std::chrono::steady_clock::now() + kPassInterval;
  AnnotatedLock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < next_pass)
    lock.wait_until(wake_, next_pass);
  return !stopping_;
}

// A short operation only delays the checks; a long one makes the pass wait.
bool WorkerThread::LockForPass(std::chrono::steady_clock::time_point last_locked) {
  if (service_mutex_.try_lock()) return true;
  const std::chrono::milliseconds longest_skip{longest_skip_ms_.load()};
  if (std::chrono::steady_clock::now() - last_locked <= longest_skip) return false;
  AnnotatedLock lock(mutex_);
  while (!stopping_) {
    if (service_mutex_.try_lock()) return true;
    lock.wait_until(wake_, std::chrono::steady_clock::now() + kLockRetry);
  }
  return false;
}

void WorkerThread::LockedPass(std::uint64_t pass) {
  if (commit_.save_failing()) commit_.SaveConfig();
  // Halted kernels report nothing to act on and are never relaunched: the pass
  // only watches the drives until the process is ended.
  if (ipc_halted(*platform_.ipc_page))
    checks_.WatchDrives(pass);
  else if (checks_.RunAll(pass))
    gpu_.Kick(false);
  if (pass % 8 == 0) PurgeOldEvents();
}

void WorkerThread::PurgeOldEvents() {
  if (!platform_.event_db || platform_.event_db->count_events() <= kEventsKept) return;
  platform_.event_db->purge_events(0, -1);  // keeps the newest 1000
}
