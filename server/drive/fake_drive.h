// FakeDrive: a test drive without a device (pd_type 4), served by the storage
// driver itself under an id of its own. Its constructor initialises it.
#pragma once

#include "server/drive/physical_drive.h"
#include "platform/error_codes.h"
#include "server/base/service_lock.h"

class FakeDrive final : public DravoPhysicalDrive {
 public:
  FakeDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
            std::shared_ptr<DravoLedManager> led, IPCPage* ipc,
            const dvapi::PhysicalDriveConfig& config, const DriveServices& services);
  ~FakeDrive() override;

  DmaBuffer get_doorbell_page() override;
  int get_doorbell_stride() override { return 4; }
  bool media_flag() override { return false; }
  int dealloc() override;
  int get_vwc(std::uint8_t& enabled) override {
    enabled = 0;
    return 0;
  }
  int set_vwc(int) override { return -plat::kENOTSUP; }
  int internal_io(PciInternalIoRequest&) override { return -plat::kENOTSUP; }
  int hot_plug() override DRAVO_REQUIRES(service_lock) { return -plat::kENOTSUP; }
  int hot_remove() override DRAVO_REQUIRES(service_lock) { return -plat::kENOTSUP; }
  std::uint64_t unrestricted_sects() const override;
};
