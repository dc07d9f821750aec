// GpuThread: the thread that launches the GPU kernels, and the kick that
// hands it the service-locked state for a relaunch or its end.
//
// A kicker holding the service lock asks for a new version and waits; the
// thread then prepares the launch (the groups' records and slots, the queued
// drives' resets), runs the kernels until the next request, and cleans up
// after their exit, each step as a stand-in holder of the lock while the
// kicker waits (GpuKickerRole). After a relaunch the kicker destroys the
// queued groups in the driver and resumes, starts or stops the groups and
// virtual drives. The maps and record are the service's inventory's; the
// launch lists are the thread's, and go with it.
//
//   GpuThread gpu(service_mutex, commit, inventory, driver, platform, cpu_count);
//   gpu.Start();
//   gpu.Kick(false);           // under the service lock, after a change
//   gpu.Kick(true); gpu.Join(); // the stop, unless the kernels halted
//
// Thread-safety: the thread takes only its own mutex, never the service lock;
// the service lock is taken before it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/core/gpu_kicker_role.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"

class DMASpace;
class GPUDevice;
class ConfigCommit;
struct IPCPage;

// The I/O queues per drive handed to the kernels before any drive lowered it.
inline constexpr std::int32_t kInitialQueuesPerPd = 65;

class GpuThread {
 public:
  using DriveQueue = std::vector<std::shared_ptr<DravoPhysicalDrive>>;
  // The mutex, the commit and the inventory are the service's and outlive
  // the thread; the platform is what the start opened, copied in.
  GpuThread(ServiceMutex& service_mutex, ConfigCommit& commit, ServiceInventory& inventory,
            DravoHandlePtr driver, ServicePlatform platform, int cpu_count);
  GpuThread(const GpuThread&) = delete;
  GpuThread& operator=(const GpuThread&) = delete;

  // Clears the page's error and halt and starts the thread; one that cannot
  // start ends the process.
  void Start();
  // Stops the kernels and relaunches them with the pending slots (restart),
  // or stops them and ends the thread (shutdown). Returns once the thread
  // launched (or found nothing to launch), ended, or the kernels are halted.
  void Kick(bool shutdown) DRAVO_REQUIRES(service_lock);
  // After the shutdown kick, with the kernels not halted: wakes the thread
  // once and joins it.
  void Join() DRAVO_REQUIRES(service_lock);

  // The launch lists, the thread's own. ScheduleReset brings `drive` to a
  // fresh state before the next launch; ScheduleRelease clears its doorbell
  // forwarding after the next kernel exit.
  void ScheduleReset(std::shared_ptr<DravoPhysicalDrive> drive) DRAVO_REQUIRES(service_lock);
  void ScheduleRelease(std::shared_ptr<DravoPhysicalDrive> drive) DRAVO_REQUIRES(service_lock);
  // Takes `drive` off both lists: while the kernels are halted no launch
  // empties them, and a list's reference would keep a deleted drive alive.
  void Unschedule(const DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);

 private:
  friend struct ServiceTestAccess;  // the tests wake the kicker, clear halts, read the queues
  friend struct DravoServiceTestAccess;  // the tests count the launch lists

  void Main();
  // The queue count per drive of the coming launch.
  std::int32_t PrepareLaunch(std::set<int>& dirty_qp_set) DRAVO_REQUIRES(service_lock);
  void PrepareQueuedDrives(std::set<int>& dirty_qp_set) DRAVO_REQUIRES(service_lock);
  void AfterKernelExit() DRAVO_REQUIRES(service_lock);
  // Ends the process in every build when no kicker holds the service lock for
  // the thread.
  void AssertKickerWaits() const;
  // The kick's wait is over: the version asked for runs, or the thread ended,
  // or the kernels halted.
  bool KickAnswered(std::uint64_t asked) const DRAVO_REQUIRES(mutex_);
  void ResumeAfterRelaunch() DRAVO_REQUIRES(service_lock);
  // The adaptive mode's idle test, which lets gpu_run skip a launch: false,
  // since the adaptive mode is never on.
  static constexpr bool AllDrivesIdle() { return false; }

  ServiceMutex& service_mutex_;
  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  // Drives to bring to a fresh state before the next launch, and drives whose
  // doorbell forwarding is cleared after the next kernel exit.
  DriveQueue pds_to_init_ DRAVO_GUARDED_BY(service_lock);
  DriveQueue pds_to_release_ DRAVO_GUARDED_BY(service_lock);
  const DravoHandlePtr driver_;
  const ServicePlatform platform_;
  const int cpu_count_;
  // Only ever lowered, by the thread.
  std::int32_t queues_per_pd_ DRAVO_GUARDED_BY(service_lock) = kInitialQueuesPerPd;

  std::thread thread_;
  std::atomic<bool> running_{false};
  AnnotatedMutex mutex_;
  std::condition_variable wake_;
  std::condition_variable relaunched_;
  bool ended_ DRAVO_GUARDED_BY(mutex_) = false;  // set before the last broadcast
  GpuKickerRole kicker_;
};
