// DravoBlockDrive: what the three kinds share that the storage driver reaches
// as Windows disks (SCSIDrive, NVMeFabricDrive, BlockDeviceDrive): the size
// rule that leaves 64 MiB for the metadata area, the registration with
// IOCTL_BLK_CREATE, internal I/O on the disk, the reset and the hot removal.
//
// Each kind's initialisation (init_drive, how as for update_state) runs at
// creation with how 0 and from hot_plug with how 1; any failure leaves the
// drive missing, to be brought back by hot_plug.
#pragma once

#include "server/drive/physical_drive.h"
#include "server/base/service_lock.h"

class DravoBlockDrive : public DravoPhysicalDrive {
 public:
  using DravoPhysicalDrive::DravoPhysicalDrive;

  DmaBuffer get_doorbell_page() override;
  int get_doorbell_stride() override { return 4; }
  int reset_device() override;
  // Reads, writes and flushes (type 2) through the drive's disk.
  int internal_io(PciInternalIoRequest& request) override;
  int hot_remove() override DRAVO_REQUIRES(service_lock);

  virtual int init_drive(int how) DRAVO_REQUIRES(service_lock) = 0;

 protected:
  // PD slot -1, counts and sects 0, as before a first initialisation.
  void clear_geometry();
  // The data size from the device size: -22 (logged) for a device of less than 128 MiB.
  int set_geometry(std::uint64_t device_bytes);
  // IOCTL_BLK_CREATE of the device path; the driver's result, the PD slot kept.
  int register_disk();
  // IOCTL_BLK_DESTROY of a present drive, for the kinds' destructors.
  void unregister_disk();
  // The failure path of an initialisation: the drive becomes missing.
  int fail_init(int rc) DRAVO_REQUIRES(service_lock);

  BlkCreateRequest blk_{};  // as last sent and returned
};
