/*
 * Fills the GPU module's globals from host tables, then runs the gpu_init_tables kernel and waits
 * for the device. Page-address tables and the BAR1 page list are too large or variable for a
 * global, so each gets its own device allocation and only its address is uploaded. Those addresses
 * also stay in file-level variables, through which gpu_free_tables releases the memory. Once
 * allocations may exist, a failure in gpu_upload_tables goes through gpu_free_tables before the
 * code is returned.
 */
#include "server/hw/gpu/gpu_tables.h"

#include <array>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include <cerrno>

using namespace plat;

namespace {

// The 64-bit type makes products with the 32-bit page counts 64-bit too; 1,048,576 pages already
// come to 4 GiB, which 32 bits cannot hold.
constexpr std::uint64_t kPoolPageBytes = 4096;

// Device copies the upload made; touched by the initialising thread only.
std::array<std::uint64_t, kPaddrTables> g_kern_paddr_tbls{};
// Both arrays are indexed by node id, not by position in node_ids. An entry of 0 means that the
// node has no copy.
std::array<std::uint64_t, kPaddrTables> g_gpu_paddr_tbls{};
std::uint64_t g_bar1_paddr_tbl = 0;

// Copies to a device global; false after logging `failure`.
template <class T>
bool to_symbol(const T& symbol, const void* source, std::size_t bytes, const char* failure) {
  if (cudaMemcpyToSymbol(symbol, source, bytes) == cudaSuccess) return true;
  // The text is passed as a run-time format string, so a brace in `failure` would be read as a
  // placeholder.
  spdlog::error(fmt::runtime(failure));
  return false;
}

template <class T>
bool value_to_symbol(const T& symbol, std::uint64_t value, const char* failure) {
  // Eight bytes are always written, so a device global of another size must not compile.
  static_assert(sizeof(T) == sizeof value);
  return to_symbol(symbol, &value, sizeof value, failure);
}

// A device copy of `bytes` of host memory: 0, -12 or -5.
int device_copy(const void* source, std::size_t bytes, std::uint64_t& device) {
  void* memory = nullptr;
  if (cudaMalloc(&memory, bytes) != cudaSuccess) {
    spdlog::error("Unable to allocate {} bytes of device memory for a table copy", bytes);
    return -ENOMEM;
  }
  if (cudaMemcpy(memory, source, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
    // The address has not reached the caller yet, so gpu_free_tables could not find this block
    // later.
    cudaFree(memory);
    return -EIO;
  }
  // Set only on success; after a failure the caller's slot keeps its old value.
  device = reinterpret_cast<std::uint64_t>(memory);
  return 0;
}

// A device copy of one node pool's page-address table, which lies in the
// mapped pool: found at its physical address plus the pool's host offset.
int copy_page_table(int id, std::uint64_t pool_phys, std::uint32_t pool_pages,
                    std::uint32_t uncovered_pages, std::uint64_t table_phys,
                    std::int64_t host_offset, std::uint64_t& device) {
  const std::uint64_t pool_end = pool_phys + pool_pages * kPoolPageBytes;
  // Comparing first keeps the unsigned subtraction from wrapping. With 1000 pool pages, 200 of
  // them uncovered, the table takes 800 * 4096 = 3,276,800 bytes.
  const std::uint64_t bytes =
      pool_pages > uncovered_pages ? (pool_pages - uncovered_pages) * kPoolPageBytes : 0;
  // A pool without covered pages has no table to copy; this counts as success and the slot stays
  // as it was.
  if (bytes == 0) return 0;
  // The host offset holds for the pool's mapping only, so the whole table must lie inside the
  // pool. A table that ends exactly at pool_end is accepted.
  if (table_phys < pool_phys || table_phys + bytes > pool_end) {
    spdlog::error("Page-address table of node {} lies outside its pool", id);
    return -EIO;
  }
  // The signed offset is added modulo 2^64, so a negative one works: 0x5000 with -0x1000 gives
  // 0x4000.
  const auto* source = reinterpret_cast<const void*>(table_phys + host_offset);
  return device_copy(source, bytes, device);
}

// Stops at the first failing node. Copies made up to then stay in the file-level arrays for
// gpu_upload_tables to release.
int copy_page_tables(const DRAVO_DMA_Pool& pool, const AddrOffsTable& offs) {
  for (std::uint32_t i = 0; i < pool.node_count; ++i) {
    const int id = pool.node_ids[i];
    if (int rc = copy_page_table(id, pool.kern_pool_paddr[id], pool.kern_pool_pages,
                                 pool.kern_uncovered_pages, pool.kern_ptbl_paddr[id],
                                 offs[kAddrOffsKernHost + id], g_kern_paddr_tbls[id]))
      return rc;
    if (int rc = copy_page_table(id, pool.gpu_pool_paddr[id], pool.gpu_pool_pages,
                                 pool.gpu_uncovered_pages, pool.gpu_ptbl_paddr[id],
                                 offs[kAddrOffsGpuHost + id], g_gpu_paddr_tbls[id]))
      return rc;
  }
  // The arrays go up only after the loop has filled in the addresses, and whole, so entries of
  // absent nodes go up as well.
  if (!to_symbol(kern_paddr_tbls, g_kern_paddr_tbls.data(), sizeof g_kern_paddr_tbls,
                 "Unable to copy kern_apddr_tbls to device memory") ||
      !to_symbol(gpu_paddr_tbls, g_gpu_paddr_tbls.data(), sizeof g_gpu_paddr_tbls,
                 "Unable to copy gpu_apddr_tbls to device memory"))
    return -EIO;
  return 0;
}

int upload_bar1(const Bar1Record& bar1) {
  if (!value_to_symbol(bar1_paddr_base, bar1.paddr_base,
                       "Unable to copy bar1_paddr to device memory") ||
      !value_to_symbol(bar1_gaddr_base, bar1.gaddr_base,
                       "Unable to copy bar1_base to device memory") ||
      !value_to_symbol(bar1_page_nr, bar1.page_nr, "Unable to copy bar1_pgnr to device memory"))
    return -EIO;
  // An empty page list makes no allocation, and the address uploaded below is then whatever the
  // variable holds, 0 after gpu_free_tables. Sixteen pages would copy 16 * 8 = 128 bytes.
  if (bar1.page_nr != 0) {
    if (int rc = device_copy(bar1.page_paddrs.data(), bar1.page_nr * sizeof(std::uint64_t),
                             g_bar1_paddr_tbl))
      return rc;
  }
  if (!value_to_symbol(bar1_paddr_tbl, g_bar1_paddr_tbl,
                       "Unable to copy bar1_paddr_tbl to device memory") ||
      !value_to_symbol(bar1_gaddr_pdprp, bar1.gaddr_pdprp,
                       "Unable to copy bar1_pdprp to device memory") ||
      !value_to_symbol(bar1_gaddr_pdp2p, bar1.gaddr_pdp2p,
                       "Unable to copy bar1_pdp2p to device memory"))
    return -EIO;
  // Without counter pages the device global is left untouched.
  if (bar1.has_counter_pages &&
      !to_symbol(bar1_counter_pages, bar1.counter_pages.data(), sizeof bar1.counter_pages,
                 "Unable to copy bar1_counter_pages to device memory"))
    return -EIO;
  return 0;
}

}  // namespace

int gpu_upload_tables(const DRAVO_DMA_Pool& pool, const AddrOffsTable& addr_offs_table,
                      const Bar1Record& bar1) {
  const NvmeQueuePairTable& qps = host_nvme_qps();
  // These copies allocate nothing, so a failure here can return without the clean-up below.
  if (!to_symbol(dma_pool, &pool, sizeof pool, "Unable to copy DRAVO_DMA_Pool to device memory") ||
      !to_symbol(addr_offs, addr_offs_table.data(), sizeof addr_offs_table,
                 "Unable to copy dmapool_paddr to device memory") ||
      !to_symbol(nvme_qps, qps.data(), sizeof qps, "Unable to copy nvme_qps to device memory"))
    return -EIO;
  int rc = copy_page_tables(pool, addr_offs_table);
  if (rc == 0) rc = upload_bar1(bar1);
  // The kernel is launched only when every table and address is in place.
  if (rc == 0) {
    // The launch's own answer: the thread's last error may be one an earlier call left.
    if (cudaError_t launch = cudaLaunchKernel(gpu_init_tables, dim3(4), dim3(512), nullptr, 0, nullptr);
        launch != cudaSuccess) {
      spdlog::error("Failed to launch gpu_init_tables: {}", cudaGetErrorString(launch));
      rc = -EIO;
    }
  }
  if (rc != 0) {
    gpu_free_tables();
    return rc;
  }
  // A launch returns before its kernel has run, so this waits for the device before the caller
  // goes on.
  cudaDeviceSynchronize();
  return 0;
}

// Works after a partial upload and when called twice, because zero entries are skipped and each
// freed address is zeroed. Kernels that read the copies must have ended first.
void gpu_free_tables() {
  for (auto* tables : {&g_kern_paddr_tbls, &g_gpu_paddr_tbls}) {
    for (std::uint64_t& device : *tables) {
      if (device != 0) cudaFree(reinterpret_cast<void*>(device));
      device = 0;
    }
  }
  if (g_bar1_paddr_tbl != 0) cudaFree(reinterpret_cast<void*>(g_bar1_paddr_tbl));
  g_bar1_paddr_tbl = 0;
}
