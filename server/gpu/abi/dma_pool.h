// DRAVO_DMA_Pool: the storage driver's DMA pools, as IOCTL_DMA_POOL_GET
// replies and as the host copies the record whole to the GPU module's
// dma_pool global. Little-endian, exact widths.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Reply of IOCTL_DMA_POOL_GET; copied whole to the GPU. Per-node arrays are
// indexed by NUMA node id, not by position in node_ids.
struct DRAVO_DMA_Pool {
  std::uint32_t node_count;               // nodes that have pools
  std::uint32_t kern_uncovered_pages;     // kernel pool pages the address table does not cover
  std::uint32_t gpu_uncovered_pages;      // the same for the GPU pool
  std::uint32_t kern_pool_pages;          // kernel pool size in 4 KiB pages, per node
  std::uint32_t gpu_pool_pages;           // GPU pool size in 4 KiB pages, per node
  std::uint8_t reserved0[16];
  std::uint8_t node_ids[128];             // the first node_count bytes name the nodes
  std::uint8_t reserved1[4];
  std::uint64_t kern_pool_paddr[128];
  std::uint64_t gpu_pool_paddr[128];
  std::uint64_t kern_ptbl_paddr[128];     // page-address table, inside the node's kernel pool
  std::uint64_t gpu_ptbl_paddr[128];      // page-address table, inside the node's GPU pool
};
static_assert(sizeof(DRAVO_DMA_Pool) == 4264);
static_assert(offsetof(DRAVO_DMA_Pool, node_ids) == 36);
static_assert(offsetof(DRAVO_DMA_Pool, kern_pool_paddr) == 168);
static_assert(offsetof(DRAVO_DMA_Pool, gpu_pool_paddr) == 1192);
static_assert(offsetof(DRAVO_DMA_Pool, kern_ptbl_paddr) == 2216);
static_assert(offsetof(DRAVO_DMA_Pool, gpu_ptbl_paddr) == 3240);

#pragma pack(pop)
