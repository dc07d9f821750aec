/*
 * Fills NVMe queue pair records in a host table and copies chosen ones to the GPU module's table.
 * init_nvme_qp only writes host memory, so a changed record reaches the kernels after
 * update_nvme_qps has been given its index; nothing here tracks which records changed.
 */
#include "server/hw/nvme/nvme_qp_table.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/dma/dma_ring_tables.h"
#include <cerrno>

using namespace plat;

// Built on the first call, then shared by reference. A record that was never set up holds all-ones
// fields, so a test for zero does not find it.
NvmeQueuePairTable& host_nvme_qps() {
  static NvmeQueuePairTable table = [] {
    NvmeQueuePairTable filled;
    std::memset(filled.data(), 0xFF, sizeof filled);
    return filled;
  }();
  return table;
}

void init_nvme_qp(NvmeQueuePair& record, std::uint16_t qid, std::uint32_t stride,
                  const DmaBuffer& doorbell_page, const DmaBuffer& sq_ring,
                  const DmaBuffer& cq_ring, QueuePairKind kind) {
  // Each queue has two doorbells, submission first: qid 3 with stride 4 gives offsets 24 and 28.
  // The ull factor keeps the product in 64 bits.
  const std::uint64_t sq_doorbell = 2ull * qid * stride;
  const std::uint64_t cq_doorbell = (2ull * qid + 1) * stride;
  const auto page_host = reinterpret_cast<std::uint64_t>(doorbell_page.host);
  record.sq_paddr = sq_ring.phys;
  record.sq_doorbell_gpu = doorbell_page.device + sq_doorbell;
  record.sq_doorbell_host = page_host + sq_doorbell;
  record.zero0 = record.zero1 = 0;
  record.cq_paddr = cq_ring.phys;
  record.cq_doorbell_gpu = doorbell_page.device + cq_doorbell;
  record.cq_doorbell_host = page_host + cq_doorbell;
  record.zero2 = record.zero3 = 0;
  record.sq_gpu = sq_ring.device;
  record.sq_host = reinterpret_cast<std::uint64_t>(sq_ring.host);
  record.cq_gpu = cq_ring.device;
  record.cq_host = reinterpret_cast<std::uint64_t>(cq_ring.host);
  record.qid = qid;
  record.in_use = 1;
  const bool drive = kind == QueuePairKind::Drive;
  // Stale completion entries could carry a phase bit that reads as new, so the rings start at
  // zero. The sizes follow from the kind, not from the buffers, which must be at least that large.
  std::memset(sq_ring.host, 0, drive ? kPdSqRingBytes : kDgSqRingBytes);
  std::memset(cq_ring.host, 0, drive ? kPdCqRingBytes : kDgCqRingBytes);
}

int update_nvme_qps(const std::set<int>& indices) {
  void* device = nullptr;
  if (cudaGetSymbolAddress(&device, nvme_qps) != cudaSuccess) {
    spdlog::error("Unable to get symbol address of RAIDCmd pool");
    return -EIO;
  }
  auto* records = static_cast<NvmeQueuePair*>(device);
  const NvmeQueuePairTable& table = host_nvme_qps();
  for (int index : indices) {
    // Records copied before a bad index stay copied; the loop does not undo them.
    if (index < 0 || index >= kNvmeQueuePairRecords) {
      spdlog::error("Queue pair index {} outside the table", index);
      return -EIO;
    }
    if (cudaMemcpy(records + index, &table[index], sizeof(NvmeQueuePair), cudaMemcpyHostToDevice) !=
        cudaSuccess) {
      spdlog::error("cudaMemcpy launch error");
      return -EIO;
    }
  }
  // Waits for the device, so errors that only show up once work completes are caught below. An
  // empty set still pays for this wait.
  cudaDeviceSynchronize();
  if (cudaError_t rc = cudaGetLastError(); rc != cudaSuccess) {
    spdlog::error("cudaMemcpy result error {}", static_cast<int>(rc));
    return -EIO;
  }
  return 0;
}
