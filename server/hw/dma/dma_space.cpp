/*
 * Sets up, looks up and tears down the shared DMA memory. SetupHostDMA fetches the driver's pool
 * record, maps each node's pools while filling the offset table, then maps the preallocated
 * buffers and, where supported, builds the BAR1 pools; a finished DMASpace takes over all of it.
 * Ring lookups turn a slot and queue into an index and choose between BAR1 and host. An offset
 * entry of -1 means not mapped, which lets one unmap routine serve both failed setup and
 * destruction.
 */
#include "server/hw/dma/dma_space.h"

#include <new>
#include <string>

#include <spdlog/spdlog.h>

#include "server/hw/dma/bar1_hooks.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/sys/system_utils.h"

namespace {

constexpr std::uint64_t kPoolPageBytes = 4096;
constexpr std::uint32_t kMaxNumaNodes = 128;

// The node ids index 128-entry tables; a record naming others cannot be used.
bool pool_nodes_valid(const DRAVO_DMA_Pool& pool) {
  // The count is checked first because it bounds the loop; a record with no nodes passes, and then
  // no pool is mapped.
  if (pool.node_count > kMaxNumaNodes) return false;
  for (std::uint32_t i = 0; i < pool.node_count; ++i)
    if (pool.node_ids[i] >= kMaxNumaNodes) return false;
  return true;
}

// Adding the offset to a physical address yields the mapped one. For phys 0x5000 mapped at 0x1000
// the unsigned difference wraps and the cast gives -0x4000.
std::int64_t offset_of(std::uint64_t address, std::uint64_t phys) {
  return static_cast<std::int64_t>(address - phys);
}

// Maps one node pool and records its offsets; false after logging.
bool map_node_pool(GPUDevice& gpu, int id, std::uint64_t phys, std::uint32_t pages,
                   int device_table, int host_table, const char* kind, AddrOffsTable& offs) {
  const DmaBuffer mapped = gpu.map_host(phys, pages * kPoolPageBytes, true);
  if (!mapped.valid()) {
    spdlog::error("Failed to map {} DMA pools from kernel", kind);
    return false;
  }
  const auto host = reinterpret_cast<std::uint64_t>(mapped.host);
  // Both entries are written together and only after the mapping succeeded, so unmap_node_pools
  // can test the device entry alone.
  offs[device_table + id] = offset_of(mapped.device, phys);
  offs[host_table + id] = offset_of(host, phys);
  spdlog::debug(
      "DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
      "Address: {:x}",
      kind, id, pages, phys, host, mapped.device);
  return true;
}

// Stops at the first failure and leaves earlier pools mapped for the caller to undo. Entries go by
// node id, not by position: for ids {0, 2} the entries of node 1 stay -1.
bool map_node_pools(GPUDevice& gpu, const DRAVO_DMA_Pool& pool, AddrOffsTable& offs) {
  for (std::uint32_t i = 0; i < pool.node_count; ++i) {
    const int id = pool.node_ids[i];
    if (!map_node_pool(gpu, id, pool.kern_pool_paddr[id], pool.kern_pool_pages, kAddrOffsKernDevice,
                       kAddrOffsKernHost, "Kern", offs) ||
        !map_node_pool(gpu, id, pool.gpu_pool_paddr[id], pool.gpu_pool_pages, kAddrOffsGpuDevice,
                       kAddrOffsGpuHost, "GPU", offs))
      return false;
  }
  return true;
}

// Unmaps every node pool whose offset entry is set and resets its entries.
void unmap_node_pools(GPUDevice& gpu, const DRAVO_DMA_Pool& pool, AddrOffsTable& offs) {
  for (std::uint32_t i = 0; i < pool.node_count; ++i) {
    const int id = pool.node_ids[i];
    if (offs[kAddrOffsKernDevice + id] != -1) {
      gpu.unmap(pool.kern_pool_paddr[id], pool.kern_pool_pages * kPoolPageBytes);
      offs[kAddrOffsKernDevice + id] = offs[kAddrOffsKernHost + id] = -1;
    }
    if (offs[kAddrOffsGpuDevice + id] != -1) {
      gpu.unmap(pool.gpu_pool_paddr[id], pool.gpu_pool_pages * kPoolPageBytes);
      offs[kAddrOffsGpuDevice + id] = offs[kAddrOffsGpuHost + id] = -1;
    }
  }
}

// Builds the BAR1 pools and tells the driver about them; empty after logging.
std::unique_ptr<Bar1DmaPools> setup_bar1(const DravoHandle& driver, const GPUDevice& gpu) {
  auto bar1 = build_bar1_dma_pools(gpu, bar1_layout_for_brand(get_cpu_brand_string()));
  if (!bar1) return nullptr;
  // The driver is told only once the pools are complete; if that fails, returning destroys them.
  if (bar1_set_driver_addrs(driver, *bar1) != 0) {
    spdlog::error("Failed to set DMA bar1 addrs to kernel");
    return nullptr;
  }
  return bar1;
}

}  // namespace

// `host` must not be empty, as the lookups dereference it unchecked. The pool record and offsets
// are copied, so the caller's may go away.
DMASpace::DMASpace(DravoHandlePtr driver, std::shared_ptr<GPUDevice> gpu,
                   std::unique_ptr<Bar1DmaPools> bar1, std::unique_ptr<HostDmaPools> host,
                   const DRAVO_DMA_Pool& pool, const AddrOffsTable& addr_offs)
    : driver_(std::move(driver)),
      gpu_(std::move(gpu)),
      bar1_(std::move(bar1)),
      host_(std::move(host)),
      pool_(std::make_unique<DRAVO_DMA_Pool>(pool)),
      addr_offs_(std::make_unique<AddrOffsTable>(addr_offs)) {}

// The explicit resets fix the order: the driver is told to forget the BAR1 addresses before those
// pools are destroyed, and the node pools go last, while gpu_ is still alive.
DMASpace::~DMASpace() {
  host_.reset();
  if (bar1_) {
    bar1_clear_driver_addrs(*driver_);
    bar1_.reset();
  }
  unmap_node_pools(*gpu_, *pool_, *addr_offs_);
}

DmaBuffer DMASpace::ipc_page() const { return host_->control_page; }

DmaBuffer DMASpace::pd_page(int pd_slot) const {
  if (pd_slot < 0 || pd_slot >= kPdSlots) return {};
  return host_->rings.pages[pd_slot];
}

// DG pages follow the 32 PD pages, so DG slot 1 reads page 33; a slot out of range gets an empty
// buffer.
DmaBuffer DMASpace::dg_page(int dg_slot) const {
  if (dg_slot < 0 || dg_slot >= kDgSlots) return {};
  return host_->rings.pages[kPdSlots + dg_slot];
}

// The member pointer picks the submission or completion table; PD slot 2, queue 3 is entry 65 x 2
// + 3 - 1 = 132 in either.
DmaBuffer DMASpace::pd_ring(RingTable table, int pd_slot, int queue, bool host_only) const {
  const int index = pd_ring_index(pd_slot, queue);
  if (index == kNoRingIndex) return {};
  // Decided per ring: an entry the BAR1 pools left empty falls through to the host ring.
  if (!host_only && bar1_ && (bar1_->rings.*table)[index].valid())
    return (bar1_->rings.*table)[index];
  return (host_->rings.*table)[index];
}

DmaBuffer DMASpace::dg_ring(DgRingTable table, int dg_slot, int cpu_queue) const {
  const int index = dg_ring_index(dg_slot, cpu_queue);
  if (index == kNoRingIndex) return {};
  if (bar1_ && (bar1_->rings.*table)[index].valid()) return (bar1_->rings.*table)[index];
  return (host_->rings.*table)[index];
}

DmaBuffer DMASpace::pd_sq_ring(int pd_slot, int queue, bool host_only) const {
  return pd_ring(&DmaRingTables::pd_sq_rings, pd_slot, queue, host_only);
}

DmaBuffer DMASpace::pd_cq_ring(int pd_slot, int queue, bool host_only) const {
  return pd_ring(&DmaRingTables::pd_cq_rings, pd_slot, queue, host_only);
}

DmaBuffer DMASpace::dg_sq_ring(int dg_slot, int cpu_queue) const {
  return dg_ring(&DmaRingTables::dg_sq_rings, dg_slot, cpu_queue);
}

DmaBuffer DMASpace::dg_cq_ring(int dg_slot, int cpu_queue) const {
  return dg_ring(&DmaRingTables::dg_cq_rings, dg_slot, cpu_queue);
}

std::shared_ptr<DMASpace> SetupHostDMA(DravoHandlePtr driver, std::shared_ptr<GPUDevice> gpu) {
  std::unique_ptr<DRAVO_DMA_Pool> pool(new (std::nothrow) DRAVO_DMA_Pool{});
  std::unique_ptr<AddrOffsTable> offs(new (std::nothrow) AddrOffsTable);
  if (!pool || !offs) {
    spdlog::error("Failed to allocate required metadata");
    return nullptr;
  }
  // Must come before any use of fail(), since a zero entry would pass for a mapped pool.
  offs->fill(-1);
  // Nothing is mapped yet, so this exit needs no fail().
  if (ioctl_get_dma_pool(*driver, *pool) != 0 || !pool_nodes_valid(*pool)) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }

  std::unique_ptr<HostDmaPools> host;
  std::unique_ptr<Bar1DmaPools> bar1;
  // Captures by reference, so it undoes whatever exists at the time of the call.
  auto fail = [&]() -> std::shared_ptr<DMASpace> {
    host.reset();
    bar1.reset();
    unmap_node_pools(*gpu, *pool, *offs);
    return nullptr;
  };
  if (!map_node_pools(*gpu, *pool, *offs)) return fail();

  auto table = std::make_unique<PreallocMemTable>();
  if (ioctl_get_prealloc_mem(*driver, *table) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return fail();
  }
  // `gpu` is copied, not moved: the BAR1 step and fail() still need it.
  host = build_host_dma_pools(gpu, *table);
  if (!host) return fail();
  // A failed BAR1 setup fails the whole setup; it does not fall back to the host rings.
  if (gpu->bar1_supported()) {
    bar1 = setup_bar1(*driver, *gpu);
    if (!bar1) return fail();
  }
  return std::make_shared<DMASpace>(std::move(driver), std::move(gpu), std::move(bar1),
                                    std::move(host), *pool, *offs);
}
