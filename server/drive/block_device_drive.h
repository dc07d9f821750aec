// BlockDeviceDrive: any other Windows disk (pd_type 5), named "dravo.blk:"
// followed by its device path.
//
// Only disk device paths ("\\?\..." or "\\.\...", at most 255 characters)
// that are not the boot disk are taken: the path is opened for raw writes.
#pragma once

#include "server/drive/block_drive.h"
#include "platform/error_codes.h"
#include "server/base/service_lock.h"

class BlockDeviceDrive final : public DravoBlockDrive {
 public:
  using DravoBlockDrive::DravoBlockDrive;
  ~BlockDeviceDrive() override;

  bool media_flag() override { return media_; }
  int dealloc() override { return -plat::kENOTSUP; }
  int get_vwc(std::uint8_t&) override { return -plat::kENOTSUP; }
  int set_vwc(int) override { return -plat::kENOTSUP; }
  int hot_plug() override DRAVO_REQUIRES(service_lock);
  int init_drive(int how) override DRAVO_REQUIRES(service_lock);

 private:
  // Waits up to the drive's timeout for the disk to report a size; 0 when none.
  std::uint64_t wait_for_size();

  bool media_ = false;  // block devices never set it
};

inline constexpr const char* kBlockGuidPrefix = "dravo.blk:";
