// ServicePlatform: what the service's start opens for its life: the event
// log, the consistency checks' manager, the GPU, its DMA space and the
// kernels' control page. ServiceStartup::Prepare fills it in and pushes the
// undo that empties it again; the classes built after it take copies of what
// they use.
//
//   ServicePlatform platform;                 // empty until the start
//   ServiceStartup startup({.platform = platform, ...});
//   if (startup.Prepare() == 0) HealthChecks checks(..., platform, gpu);
#pragma once

#include <memory>

#include "server/hw/dma/dma_buffer.h"

class CCManager;
class DMASpace;
class DravoEventDB;
class GPUDevice;
struct IPCPage;

struct ServicePlatform {
  std::shared_ptr<DravoEventDB> event_db;
  std::shared_ptr<CCManager> cc_manager;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DMASpace> dma_space;
  // The control page's DMA buffer, and the page in its host mapping.
  DmaBuffer ipc_page_buffer;
  IPCPage* ipc_page = nullptr;
};
