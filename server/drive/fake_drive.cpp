/*
 * Brings up a drive with no hardware behind it: the constructor obtains an id from the storage
 * driver, claims it as the drive's slot and fills in a fixed geometry, and the destructor hands
 * the id back.
 */
#include "server/drive/fake_drive.h"

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_ioctls.h"

namespace {

constexpr std::uint64_t kFakeSects = 0x80000000;  // 1 TiB

}  // namespace

FakeDrive::FakeDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DravoLedManager> led,
                     IPCPage* ipc, const dvapi::PhysicalDriveConfig& config,
                     const DriveServices& services)
    : DravoPhysicalDrive(std::move(driver), std::move(dma), std::move(gpu), std::move(led), ipc,
                         config, services) {
  const int slot = ioctl_id_alloc(*driver_);
  if (slot < 0 || !take_driver_slot(static_cast<std::uint32_t>(slot))) {
    // The id goes back only when the driver gave one but the slot could not be taken. Either
    // failure ends in update_state(-1), with path, size and queue values left unset here.
    if (slot >= 0) ioctl_id_free(*driver_, static_cast<std::uint32_t>(slot));
    update_state(-1);
    return;
  }
  dev_path_ = "dravodev:fake" + std::to_string(pd_id_);
  model_ = "DRAVO_Fake_PD";
  // A restriction of zero or above the full size is ignored. The result is rounded down to a
  // multiple of 8 sectors, so a restriction of 1003 gives 1000.
  const bool restricted = restricted_sects_ != 0 && restricted_sects_ <= kFakeSects;
  sects_ = (restricted ? restricted_sects_ : kFakeSects) & ~7ull;
  queue_count_ = 65;
  queue_len_ = 9;
  lba_shift_ = 9;
  update_state(0);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id_, guid_,
               pd_state_name(state_), queue_count_, queue_len_);
}

FakeDrive::~FakeDrive() {
  if (missing()) return;
  ioctl_id_free(*driver_, static_cast<std::uint32_t>(pd_slot_));
  spdlog::info("PD{} destroyed", pd_id_);
}

std::uint64_t FakeDrive::unrestricted_sects() const { return kFakeSects; }

DmaBuffer FakeDrive::get_doorbell_page() { return dma_->pd_page(pd_slot_); }

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id_);
  return 0;
}
