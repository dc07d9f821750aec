// HostDmaPools: the control page, the queue rings and the pages that the
// driver preallocated in host memory, each mapped and registered with the GPU.
//
// Destruction unmaps every ring and page; the control page stays mapped for
// the life of the process, so a later build finds it mapped and reuses it.
#pragma once

#include <memory>

#include "server/hw/dma/dma_ring_tables.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/gpu/gpu_device.h"

struct HostDmaPools {
  explicit HostDmaPools(std::shared_ptr<GPUDevice> device) : gpu(std::move(device)) {}
  ~HostDmaPools();
  HostDmaPools(const HostDmaPools&) = delete;
  HostDmaPools& operator=(const HostDmaPools&) = delete;

  std::shared_ptr<GPUDevice> gpu;
  DmaBuffer control_page;
  DmaRingTables rings;
};

// Maps the 5221 buffers of `table` in the table's order; on the first failure
// unmaps what it mapped (except the control page) and returns empty.
std::unique_ptr<HostDmaPools> build_host_dma_pools(std::shared_ptr<GPUDevice> gpu,
                                                   const PreallocMemTable& table);
