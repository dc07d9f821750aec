/*
 * Reads WWID, model and length from a disk opened for the duration of one call. Only the length is
 * required; the texts are best effort.
 */
#include "server/hw/disks/disk_identity.h"

#include <spdlog/spdlog.h>

#include "server/hw/sys/scoped_handle.h"
#include <cerrno>

int get_disk_identity(const std::string& path, std::string& wwid, std::string& model,
                      std::uint64_t& bytes, bool& media) {
  ScopedHandle disk;
  if (const int rc = open_device_logged(path, disk); rc < 0) return rc;
  // A failure leaves the caller's text as it was, so pass in an empty string to be able to tell a
  // missing WWID.
  if (const int rc = scsi_get_dev_wwid(disk.get(), wwid); rc < 0)
    spdlog::warn("Faid to get WWID of {}: {}", path, rc);
  if (const int rc = scsi_get_dev_model(disk.get(), model); rc < 0)
    spdlog::warn("Faid to get model of {}: {}", path, rc);
  media = false;
  // Any length failure is returned as -EIO; the WWID and model may already have been written by
  // then.
  if (scsi_get_dev_size(disk.get(), bytes) < 0) {
    spdlog::error("Faid to get size of {}: {}", path, -5);
    return -EIO;
  }
  return 0;
}

int get_disk_size_by_path(const std::string& path, std::uint64_t& bytes) {
  const ScopedHandle disk = open_device(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (!disk.valid()) {
    spdlog::error("Failed to CreateFile {}: {}", path, plat::GetLastError());
    // Each open failure gives this one code; the Win32 error is only in the log.
    return -EACCES;
  }
  if (const int rc = scsi_get_dev_size(disk.get(), bytes); rc < 0) {
    spdlog::error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  spdlog::debug("Got total size of {} => {}", path, bytes);
  return 0;
}
