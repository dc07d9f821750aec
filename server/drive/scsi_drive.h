// SCSIDrive: a SCSI disk (pd_type 3) named by its WWID ("t10." or "naa."),
// reached by the storage driver as a block device.
#pragma once

#include "server/drive/block_drive.h"
#include "platform/error_codes.h"
#include "server/base/service_lock.h"

class SCSIDrive final : public DravoBlockDrive {
 public:
  using DravoBlockDrive::DravoBlockDrive;
  ~SCSIDrive() override;

  bool media_flag() override { return media_; }
  void update_led() override { show_led_state(); }
  int dealloc() override { return -plat::kENOTSUP; }
  int get_vwc(std::uint8_t&) override { return 0; }  // no answer
  int set_vwc(int) override { return 0; }             // nothing to switch
  int hot_plug() override DRAVO_REQUIRES(service_lock);
  int init_drive(int how) override DRAVO_REQUIRES(service_lock);

 private:
  bool media_ = false;  // the identity query stores false
};
