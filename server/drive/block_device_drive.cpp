/*
 * Brings up a drive whose GUID carries a plain Windows device path. Initialisation goes from
 * checks to lasting effects: path form, size, boot disk, and only then the driver registration, so
 * a refused disk is never registered. Each failure leaves through fail_init, which marks the drive
 * missing, and hot_plug runs the same sequence again.
 */
#include "server/drive/block_device_drive.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "server/drive/drive_clock.h"
#include "server/base/state_names.h"
#include "server/hw/disks/boot_disks.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_inventory.h"
#include <cerrno>

namespace {

constexpr std::size_t kMaxDevicePath = 255;  // BlkCreateRequest keeps 256 bytes with the 0

bool disk_device_path(const std::string& path) {
  return path.size() <= kMaxDevicePath &&
         (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0);
}

// A path that cannot be identified cannot be shown not to be the boot disk.
bool boot_disk(const std::string& path) {
  std::string identity;
  dvapi::PhysicalDriveType type{};
  if (get_pd_guid_by_devpath(path, identity, type) < 0) return true;
  return get_boot_disk_ids().count(identity) != 0;
}

}  // namespace

BlockDeviceDrive::~BlockDeviceDrive() {
  unregister_disk();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

// Rounds the timeout up to whole seconds, one attempt each: 2500 ms gives 3 attempts, 0 ms gives
// none. A reported size of 0 counts as not ready yet.
std::uint64_t BlockDeviceDrive::wait_for_size() {
  const int attempts = (timeout_ms_ + 999) / 1000;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint64_t bytes = 0;
    if (get_disk_size_by_path(dev_path_, bytes) == 0 && bytes != 0) return bytes;
    drive_sleep_seconds(1);
  }
  return 0;
}

int BlockDeviceDrive::init_drive(int how) {
  clear_geometry();
  // Relies on the GUID starting with the 10-character prefix; what follows is used as the path
  // unchanged.
  dev_path_ = guid_.substr(std::strlen(kBlockGuidPrefix));
  if (!disk_device_path(dev_path_)) {
    spdlog::error("PD{}: not a disk device path: {}", pd_id_, dev_path_);
    return fail_init(-EINVAL);
  }
  const std::uint64_t bytes = wait_for_size();
  if (bytes == 0 || set_geometry(bytes) < 0) return fail_init(-EINVAL);
  if (boot_disk(dev_path_)) {
    spdlog::error("PD{}: {} is the boot disk", pd_id_, dev_path_);
    return fail_init(-EINVAL);
  }
  if (register_disk() < 0) return fail_init(-EINVAL);
  model_ = "DRAVO_Generic_Blk";
  update_state(how);
  return 0;
}

int BlockDeviceDrive::hot_plug() {
  const int rc = init_drive(1);
  if (rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id_, guid_,
               dev_path_, pd_state_name(state_), queue_count_, queue_len_);
  return 0;
}
