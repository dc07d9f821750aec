/*
 * Serves drives that the storage driver reaches through a Windows disk path. An initialisation
 * clears the geometry, sizes the data area and registers the path, which yields a PD slot; reset
 * and removal then address the disk by that slot, while internal I/O goes straight to the path.
 */
#include "server/drive/block_drive.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "drive_format/meta_header.h"
#include "server/hw/disks/disk_raw_io.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_ioctls.h"
#include <cerrno>
#include "platform/error_codes.h"

namespace {

constexpr std::uint64_t kMinDeviceBytes = 0x8000000;  // 128 MiB
constexpr int kBlockQueues = 65;
constexpr int kBlockQueueLen = 9;

}  // namespace

DmaBuffer DravoBlockDrive::get_doorbell_page() { return dma_->pd_page(pd_slot_); }

int DravoBlockDrive::reset_device() {
  const int rc = ioctl_blk_reset(*driver_, static_cast<std::uint32_t>(dg_id_),
                                 static_cast<std::uint32_t>(pd_slot_));
  if (rc < 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int DravoBlockDrive::internal_io(PciInternalIoRequest& request) {
  if (request.type != PciInternalIoRequest::kRead && request.type != PciInternalIoRequest::kWrite &&
      request.type != PciInternalIoRequest::kFlush) {
    spdlog::error("Unknown internal req type {}", request.type);
    return -EPERM;
  }
  // The length is narrowed to 32 bits, so one request has to stay below 4 GiB.
  const int rc = request.type == PciInternalIoRequest::kFlush
                     ? disk_flush(dev_path_)
                     : disk_raw_io(dev_path_, reinterpret_cast<void*>(request.buffer), request.offset,
                                   static_cast<std::uint32_t>(request.length),
                                   request.type == PciInternalIoRequest::kRead);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd_id_, rc);
  return rc;
}

int DravoBlockDrive::hot_remove() {
  if (missing()) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd_id_, blk_.path);
    return -plat::kEALREADY;
  }
  // The slot is cleared only after the destroy call, which needs it to name the disk.
  update_state(-1);
  ioctl_blk_destroy(*driver_, static_cast<std::uint32_t>(pd_slot_));
  pd_slot_ = -1;
  blk_ = {};
  return 0;
}

void DravoBlockDrive::clear_geometry() {
  pd_slot_ = -1;
  queue_count_ = 0;
  queue_len_ = 0;
  lba_shift_ = 0;
  sects_ = 0;
  capacity_sects_ = 0;
}

// The minimum also keeps the subtraction from wrapping, as the reserve is 64 MiB. A device of
// exactly 128 MiB passes and leaves 67108864 / 512 = 131072 sectors for data.
int DravoBlockDrive::set_geometry(std::uint64_t device_bytes) {
  if (device_bytes < kMinDeviceBytes) {
    spdlog::error("PD{} size too small: {}", pd_id_, device_bytes);
    return -EINVAL;
  }
  size_data_area((device_bytes - kMetadataReserveBytes) / 512);
  queue_count_ = kBlockQueues;
  queue_len_ = kBlockQueueLen;
  lba_shift_ = 9;
  return 0;
}

int DravoBlockDrive::register_disk() {
  blk_ = {};
  blk_.io_queue_count = kBlockQueues;
  // The request was zeroed just above, so copying one byte less than the field keeps the path
  // terminated.
  std::strncpy(blk_.path, dev_path_.c_str(), sizeof blk_.path - 1);
  const int rc = ioctl_blk_create(*driver_, blk_);
  if (rc < 0) return rc;
  // When the slot is not accepted, the registration is undone at once; otherwise the driver would
  // keep a disk that no drive object gives back.
  if (!take_driver_slot(blk_.pd_slot)) {
    ioctl_blk_destroy(*driver_, blk_.pd_slot);
    blk_ = {};
    return -EINVAL;
  }
  return 0;
}

void DravoBlockDrive::unregister_disk() {
  // After hot_remove the drive is missing and its slot already destroyed, so nothing is destroyed
  // twice.
  if (!missing()) ioctl_blk_destroy(*driver_, static_cast<std::uint32_t>(pd_slot_));
}

int DravoBlockDrive::fail_init(int rc) {
  update_state(-1);
  return rc;
}
