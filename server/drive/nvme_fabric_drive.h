// NVMeFabricDrive: an NVMe-oF namespace disk (pd_type 2), named by the
// namespace's WWID and reached by the storage driver as a block device.
#pragma once

#include "server/drive/block_drive.h"
#include "server/drive/nvme_drive.h"
#include "server/base/service_lock.h"

class NVMeFabricDrive final : public NVMeDrive<DravoBlockDrive> {
 public:
  using NVMeDrive::NVMeDrive;
  ~NVMeFabricDrive() override;

  bool media_flag() override { return false; }
  int hot_plug() override DRAVO_REQUIRES(service_lock);
  int init_drive(int how) override DRAVO_REQUIRES(service_lock);

  int nsid() const { return nsid_; }

 private:
  int dealloc_all() override;

  int nsid_ = 0;
};
