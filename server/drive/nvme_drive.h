// NVMeDrive: what the two NVMe kinds share on top of the base that carries
// them to the storage driver (NVMePCIDrive on DravoPhysicalDrive as a
// controller, NVMeFabricDrive on DravoBlockDrive as a disk): the capability
// word of the device path, the volatile write cache behind that path, and the
// checks in front of a deallocation.
#pragma once

#include <cerrno>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "platform/error_codes.h"
#include "server/drive/nvme_write_cache.h"
#include "server/hw/nvme/nvme_identify_data.h"

template <class Base>
class NVMeDrive : public Base {
 public:
  using Base::Base;

  int get_vwc(std::uint8_t& enabled) override {
    return nvme_drive_get_vwc(this->pd_id_, this->dev_path_, features_, enabled);
  }
  int set_vwc(int value) override {
    return nvme_drive_set_vwc(this->pd_id_, this->dev_path_, features_, value, this->flags_);
  }

  // Refused for a missing drive and for one whose deallocated blocks do not
  // read back as zeros.
  int dealloc() override {
    spdlog::debug("Dealloc PD{}", this->pd_id_);
    if (this->missing()) {
      spdlog::warn("Cannot dealloc missing PD");
      return -ENODEV;
    }
    if (!(features_ & kNvmeCapDeallocReadsZeros)) {
      spdlog::debug("PD{} does not support dealloc", this->pd_id_);
      return -plat::kENOTSUP;
    }
    if (const int rc = dealloc_all(); rc < 0) return rc;
    spdlog::debug("Dealloc PD{} done", this->pd_id_);
    return 0;
  }

 protected:
  // The kind's command that deallocates every block of the drive.
  virtual int dealloc_all() = 0;

  std::uint64_t features_ = 0;  // capability word of the device path
};
