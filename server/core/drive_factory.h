// What the service lends a drive's bring-up: copies of its device handles and
// of what its drives are handed, so that per-drive tasks make their drives
// without reaching into the service.
//
//   const DriveFactory factory = drive_factory();   // under the service lock
//   tasks.Add([&factory, &entry, &slot, &loan] {
//     ServiceLockBorrow borrow(loan);
//     slot = factory.make(entry);
//     return 0;
//   });
#pragma once

#include <memory>
#include <string>

#include "server/base/service_lock.h"
#include "server/drive/drive_services.h"
#include "server/drive/physical_drive.h"

struct DriveFactory {
  DravoHandlePtr driver;
  std::shared_ptr<DMASpace> dma;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DravoLedManager> led;
  IPCPage* ipc = nullptr;
  DriveServices services;

  // See CreatePhysicalDrive.
  std::shared_ptr<DravoPhysicalDrive> make(const dvapi::PhysicalDriveConfig& entry,
                                           const std::string& listed_controller_path = {}) const
      DRAVO_REQUIRES(service_lock) {
    return CreatePhysicalDrive(driver, dma, gpu, led, ipc, entry, services, listed_controller_path);
  }
};
