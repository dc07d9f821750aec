/*
 * Maps the driver's preallocated buffers one by one into fixed tables and unmaps the tables on
 * destruction. A failed mapping makes the build return at once, and the destructor of the
 * half-filled pools cleans up: it skips invalid entries, so it needs no record of how far the
 * build got.
 */
#include "server/hw/dma/host_dma_pools.h"

namespace {

// Maps one preallocated buffer into `slot`; false when the mapping failed.
bool map_into(GPUDevice& gpu, DmaBuffer& slot, std::uint64_t phys, std::uint64_t length) {
  slot = gpu.map_host(phys, length, true);
  return slot.valid();
}

// `length` must be the size the table was mapped with, as a DmaBuffer does not store one.
template <std::size_t N>
void unmap_table(GPUDevice& gpu, std::array<DmaBuffer, N>& table, std::uint64_t length) {
  for (DmaBuffer& buffer : table) {
    if (!buffer.valid()) continue;
    gpu.unmap(buffer.phys, length);
    buffer = {};
  }
}

}  // namespace

HostDmaPools::~HostDmaPools() {
  unmap_table(*gpu, rings.dg_sq_rings, kDgSqRingBytes);
  unmap_table(*gpu, rings.dg_cq_rings, kDgCqRingBytes);
  unmap_table(*gpu, rings.pd_sq_rings, kPdSqRingBytes);
  unmap_table(*gpu, rings.pd_cq_rings, kPdCqRingBytes);
  unmap_table(*gpu, rings.pages, kDmaPageBytes);
}

std::unique_ptr<HostDmaPools> build_host_dma_pools(std::shared_ptr<GPUDevice> gpu,
                                                   const PreallocMemTable& table) {
  // `gpu` is empty after the move, so the code below goes through the pools' own pointer.
  auto pools = std::make_unique<HostDmaPools>(std::move(gpu));
  GPUDevice& g = *pools->gpu;
  DmaRingTables& rings = pools->rings;
  const auto& paddr = table.paddr;
  if (!map_into(g, pools->control_page, paddr[PreallocMemTable::kControlPage], kDmaPageBytes))
    return nullptr;
  for (int i = 0; i < kDgRings; ++i) {
    if (!map_into(g, rings.dg_sq_rings[i], paddr[PreallocMemTable::kDgSubmissionRings + i],
                  kDgSqRingBytes) ||
        !map_into(g, rings.dg_cq_rings[i], paddr[PreallocMemTable::kDgCompletionRings + i],
                  kDgCqRingBytes))
      return nullptr;
  }
  // The submission and completion rings of a queue share index j, for example 65 for PD slot 1,
  // queue 1.
  for (int j = 0; j < kPdRings; ++j) {
    if (!map_into(g, rings.pd_sq_rings[j], paddr[PreallocMemTable::kPdSubmissionRings + j],
                  kPdSqRingBytes) ||
        !map_into(g, rings.pd_cq_rings[j], paddr[PreallocMemTable::kPdCompletionRings + j],
                  kPdCqRingBytes))
      return nullptr;
  }
  for (int k = 0; k < kDmaPages; ++k) {
    if (!map_into(g, rings.pages[k], paddr[PreallocMemTable::kPages + k], kDmaPageBytes))
      return nullptr;
  }
  return pools;
}
