// WorkerThread: the service's worker. Once a second it takes the service lock
// for a pass: a save that failed is tried again, the health checks run (only
// the drive watches over halted kernels) and the GPU thread is kicked when
// they changed what the kernels see, and every 8th pass trims the event log.
// Outside the lock it writes the diagnostic report after a GPU error.
//
//   WorkerThread worker(service_mutex, commit, checks, gpu, ...);
//   worker.Start();
//   worker.Stop();   // under the service lock: the worker never blocks on it
//
// Thread-safety: the worker's mutex is taken after the service lock, and the
// worker only tries that lock while holding its own. A pass skips the checks
// while the service lock is busy, up to a budget; past it the pass waits for
// the lock, trying it every 10 ms, so that a stop can still end the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "platform/annotated_mutex.h"
#include "server/base/service_lock.h"
#include "server/core/service_platform.h"

class DravoEventDB;
class GPUDevice;
class GpuThread;
class HealthChecks;
class ConfigCommit;
struct IPCPage;

class WorkerThread {
 public:
  // The platform is what the start opened, copied in; the rest outlives the worker.
  WorkerThread(ServiceMutex& service_mutex, ConfigCommit& commit, HealthChecks& checks,
               GpuThread& gpu, ServicePlatform platform)
      : service_mutex_(service_mutex), commit_(commit), checks_(checks), gpu_(gpu),
        platform_(std::move(platform)) {}
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; one that cannot start ends the process.
  void Start();
  // Wakes the worker from its wait between passes or for the lock, and joins it.
  void Stop() DRAVO_REQUIRES(service_lock);

 private:
  friend struct ServiceTestAccess;  // the tests run passes, set the budget, count passes

  void Main() DRAVO_EXCLUDES(service_lock);
  // The service lock at once, or, once the checks were skipped for longer
  // than the budget, after waiting for it; false also when a stop ended that wait.
  bool LockForPass(std::chrono::steady_clock::time_point last_locked)
      DRAVO_TRY_ACQUIRE(true, service_lock) DRAVO_EXCLUDES(mutex_);
  // The second between passes, cut short by a stop; false once stopped.
  bool WaitUntilNextPass() DRAVO_EXCLUDES(mutex_);
  // Pass `pass`: the S.M.A.R.T. poll runs on every 16th, the event purge on every 8th.
  void LockedPass(std::uint64_t pass) DRAVO_REQUIRES(service_lock);
  void PurgeOldEvents() DRAVO_REQUIRES(service_lock);
  // The diagnostic report after a GPU error (diag_report.cpp), outside the
  // service lock: once the kernels reported an error and are not halted yet,
  // the kernels' command and parity job pools, gzip-compressed and scrambled,
  // into the log folder, then the halt, whether or not the report could be
  // written; the kernels stay parked and the service refuses to stop.
  void WriteDiagReport() DRAVO_EXCLUDES(service_lock);

  ServiceMutex& service_mutex_;
  ConfigCommit& commit_;
  HealthChecks& checks_;
  GpuThread& gpu_;
  const ServicePlatform platform_;

  std::thread thread_;
  AnnotatedMutex mutex_;
  std::condition_variable wake_;  // a stop signals it
  bool stopping_ DRAVO_GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> pass_count_{0};
  // How long a busy service lock may keep the checks from running.
  std::atomic<std::int64_t> longest_skip_ms_{3000};
};
