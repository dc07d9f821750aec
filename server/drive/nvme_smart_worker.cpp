// The S.M.A.R.T. worker of an NVMe PCIe drive and the check that finds a hung log read.
#include <chrono>

#include <spdlog/spdlog.h>

#include "server/drive/drive_clock.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/base/state_names.h"
#include "server/hw/nvme/nvme_path_commands.h"

namespace {

constexpr std::int64_t kSmartReadTimeout = 16;  // seconds
constexpr unsigned kSmartReadEvery = 16;        // worker passes

}  // namespace

void NVMePCIDrive::smart_worker() {
  spdlog::debug("PD{}: SMART worker thread started", pd_id_);
  AnnotatedLock lock(smart_mutex_);
  // Wraps from 255 to 0, and 256 is a multiple of 16, so the read interval stays even across the
  // wrap.
  std::uint8_t pass = 0;
  while (running_) {
    if (!paused_ && pass % kSmartReadEvery == 0) {
      read_start_ = drive_now_seconds();
      // Copied under the lock, as set_dev_path may replace the path during the read.
      const std::string path = dev_path_;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id_);
      NvmeSmartLog log{};
      const int rc = nvme_get_smart_by_devpath(path, log);
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id_, rc);
      lock.lock();
      read_start_ = 0;
      // A failed read leaves the previous record in place.
      if (running_ && rc == 0) worker_smart_.take(log);
    }
    // The wait is timed, so a stop signalled during a read is still noticed within one pass after
    // it.
    lock.wait_until(smart_cv_, std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(drive_worker_pass_ms()));
    ++pass;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id_);
}

void NVMePCIDrive::start_smart() {
  if (smart_thread_.joinable()) return;
  {
    AnnotatedLock lock(smart_mutex_);
    // Set before the thread exists; the worker would otherwise find false and end at once.
    running_ = true;
  }
  smart_thread_ = std::thread(&NVMePCIDrive::smart_worker, this);
}

void NVMePCIDrive::pause_smart() {
  AnnotatedLock lock(smart_mutex_);
  // Holds back new reads without waiting for one in progress.
  paused_ = true;
}

void NVMePCIDrive::resume_smart() {
  AnnotatedLock lock(smart_mutex_);
  paused_ = false;
}

void NVMePCIDrive::stop_smart() {
  if (!smart_thread_.joinable()) return;
  {
    AnnotatedLock lock(smart_mutex_);
    running_ = false;
  }
  smart_cv_.notify_all();
  smart_thread_.join();
}

bool NVMePCIDrive::check_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id_);
  if (!pd_state_has_metadata(state_)) return false;
  {
    AnnotatedLock lock(smart_mutex_);
    if (read_start_ == 0) {
      if (worker_smart_.valid) smart_ = worker_smart_;
      return false;
    }
    // A read begun at second 100 is tolerated at 115 and times out at 116. The lock is released
    // before hot_remove runs.
    if (drive_now_seconds() - read_start_ < kSmartReadTimeout) return false;
  }
  spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id_);
  hot_remove();
  return true;
}
