// DMASpace: every host range shared by the GPU kernels, the NVMe controllers
// and the storage driver, for the life of the service.
//
// It holds the per-NUMA-node DMA pools (mapped whole), the preallocated control
// page, rings and pages (HostDmaPools, or BAR1 pools where supported), a copy
// of the driver's pool record and the address-offset table that lets GPU code
// turn a physical address into a device or host address:
//
//   auto dma = SetupHostDMA(driver, gpu);
//   DmaBuffer sq = dma->pd_sq_ring(pd_slot, 1, false);
//
// The lookups read tables fixed at construction and may be called from any
// thread; construction and destruction run on the initialising thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "server/gpu/abi/module_globals.h"
#include "server/hw/dma/bar1_dma_pools.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/dma/host_dma_pools.h"

// The module's addr_offs table (server/gpu/abi/module_globals.h).
using AddrOffsTable = std::array<std::int64_t, kAddrOffsEntries>;
static_assert(sizeof(AddrOffsTable) == 4096);

class DMASpace {
 public:
  DMASpace(DravoHandlePtr driver, std::shared_ptr<GPUDevice> gpu,
           std::unique_ptr<Bar1DmaPools> bar1, std::unique_ptr<HostDmaPools> host,
           const DRAVO_DMA_Pool& pool, const AddrOffsTable& addr_offs);
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DmaBuffer ipc_page() const;
  DmaBuffer pd_page(int pd_slot) const;
  DmaBuffer dg_page(int dg_slot) const;
  // The BAR1 ring where one exists, unless `host_only`; else the host ring.
  DmaBuffer pd_sq_ring(int pd_slot, int queue, bool host_only) const;
  DmaBuffer pd_cq_ring(int pd_slot, int queue, bool host_only) const;
  DmaBuffer dg_sq_ring(int dg_slot, int cpu_queue) const;
  DmaBuffer dg_cq_ring(int dg_slot, int cpu_queue) const;

  const DRAVO_DMA_Pool& dma_pool() const { return *pool_; }
  const AddrOffsTable& addr_offs() const { return *addr_offs_; }
  Bar1DmaPools* bar1_pools() const { return bar1_.get(); }
  Bar1Record bar1_record() const { return bar1_record_of(*gpu_, bar1_.get()); }
  GPUDevice& gpu() const { return *gpu_; }

 private:
  using RingTable = std::array<DmaBuffer, kPdRings> DmaRingTables::*;
  using DgRingTable = std::array<DmaBuffer, kDgRings> DmaRingTables::*;
  DmaBuffer pd_ring(RingTable table, int pd_slot, int queue, bool host_only) const;
  DmaBuffer dg_ring(DgRingTable table, int dg_slot, int cpu_queue) const;

  const DravoHandlePtr driver_;
  const std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<Bar1DmaPools> bar1_;  // empty without BAR1 support
  std::unique_ptr<HostDmaPools> host_;
  const std::unique_ptr<DRAVO_DMA_Pool> pool_;
  const std::unique_ptr<AddrOffsTable> addr_offs_;
};

// Maps the driver's pools and preallocated buffers; empty after logging the
// failure, with nothing left mapped but the control page.
std::shared_ptr<DMASpace> SetupHostDMA(DravoHandlePtr driver, std::shared_ptr<GPUDevice> gpu);
