// NVMePCIDrive: a local NVMe controller (pd_type 1) that the storage driver
// owns. Construction binds the controller to the storage driver, queries its
// facts (init_drive), and unlocks a self-encrypting drive; the GPU reaches the
// controller's queues by its doorbells directly or through the driver's
// doorbell forwarding.
//
// A S.M.A.R.T. worker thread per drive reads the health log every 16 passes
// of about a second, without its mutex, so that a hung read never blocks
// check_smart, which is how a hung controller is found.
//
// Thread-safety: as DravoPhysicalDrive; the worker shares only its own fields
// and the device path, all under smart_mutex_ (a leaf lock).
#pragma once

#include <condition_variable>
#include <thread>

#include "platform/annotated_mutex.h"
#include "server/drive/nvme_drive.h"
#include "server/drive/physical_drive.h"
#include "server/base/service_lock.h"

class NVMePCIDrive final : public NVMeDrive<DravoPhysicalDrive> {
 public:
  // `listed_path`: the controller's path under the inbox driver as the
  // caller's disk list found it, or empty (see bind_nqn).
  NVMePCIDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma,
               std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DravoLedManager> led,
               IPCPage* ipc, const dvapi::PhysicalDriveConfig& config,
               const DriveServices& services, const std::string& listed_path = {});
  ~NVMePCIDrive() override;

  DmaBuffer get_doorbell_page() override;
  int get_doorbell_stride() override;
  bool media_flag() override { return false; }
  void setup_dblfwd() override DRAVO_REQUIRES(service_lock);
  void clear_dblfwd() override;
  void update_led() override { show_led_state(); }
  int reset_device() override;
  int disable_device() override;
  bool check_smart() override DRAVO_REQUIRES(service_lock);
  int get_io_param() override { return io_param_; }
  int internal_io(PciInternalIoRequest& request) override;
  int hot_plug() override DRAVO_REQUIRES(service_lock);
  int hot_remove() override DRAVO_REQUIRES(service_lock);

  // Queries the driver and takes the controller's facts; how as for update_state.
  // `controller_path`: where the controller was just bound, else empty to
  // look it up by the NQN.
  int init_drive(int how, const std::string& controller_path = {}) DRAVO_REQUIRES(service_lock);
  int sed_unlock();
  // The stored key was refused; the controller went back to the operating
  // system, which keeps it until the drive is created again.
  bool key_refused() const { return key_refused_; }
  // The key the configuration holds at an arrival: a drive refused with
  // another key is tried again with this one.
  void renew_key(const std::optional<std::string>& key) DRAVO_REQUIRES(service_lock);
  // A stored empty key, which the record's working copy cannot carry into the
  // construction: a drive that came up locked is refused with it, as one
  // refused at its construction is.
  int refuse_with_empty_key() DRAVO_REQUIRES(service_lock);

 private:
  int dealloc_all() override;
  int init_failed(int rc) DRAVO_REQUIRES(service_lock);
  int refuse_locked() DRAVO_REQUIRES(service_lock);
  void set_dev_path(std::string path) DRAVO_EXCLUDES(smart_mutex_);
  void smart_worker() DRAVO_EXCLUDES(smart_mutex_);
  // Starts the worker unless it runs: at creation once the controller is bound, else at hot-plug.
  void start_smart() DRAVO_EXCLUDES(smart_mutex_);
  void pause_smart() DRAVO_EXCLUDES(smart_mutex_);
  void resume_smart() DRAVO_EXCLUDES(smart_mutex_);
  void stop_smart() DRAVO_EXCLUDES(smart_mutex_);

  PciNvmeInfo info_{};
  int io_param_ = -1;
  bool key_refused_ = false;
  DmaBuffer doorbell_page_;       // the controller's mapped doorbells; empty when not mapped
  DravoHandlePtr held_handle_;    // empty unless the server configuration asks to hold it

  AnnotatedMutex smart_mutex_;
  std::condition_variable smart_cv_;
  std::thread smart_thread_;  // see start_smart
  std::int64_t read_start_ DRAVO_GUARDED_BY(smart_mutex_) = 0;  // 0 while no read runs
  bool paused_ DRAVO_GUARDED_BY(smart_mutex_) = true;
  bool running_ DRAVO_GUARDED_BY(smart_mutex_) = false;
  PdSmartRecord worker_smart_ DRAVO_GUARDED_BY(smart_mutex_);
};
