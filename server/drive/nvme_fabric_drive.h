// NVMeFabricDrive: an NVMe-oF namespace disk (pd_type 2), named by the
// namespace's WWID and reached by the storage driver as a block device.
#pragma once

#include "server/drive/block_drive.h"
#include "server/base/service_lock.h"

class NVMeFabricDrive final : public DravoBlockDrive {
 public:
  using DravoBlockDrive::DravoBlockDrive;
  ~NVMeFabricDrive() override;

  bool media_flag() override { return false; }
  int dealloc() override;
  int get_vwc(std::uint8_t& enabled) override;
  int set_vwc(int value) override;
  int hot_plug() override DRAVO_REQUIRES(service_lock);
  int init_drive(int how) override DRAVO_REQUIRES(service_lock);

  int nsid() const { return nsid_; }

 private:
  std::uint64_t features_ = 0;  // capability word of the device path
  int nsid_ = 0;
};
