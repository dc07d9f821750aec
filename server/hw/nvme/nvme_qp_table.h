// The host table of NvmeQueuePair records and how a record is prepared.
//
// The table (2592 records, see nvme_queue_pair.h for the indices) starts
// filled with 0xFF bytes and lives for the process. Queue set-ups rewrite
// records while the kernels are stopped and collect their indices; the GPU
// thread copies those records to the module before the next launch. Callers
// hold the GPU mutex or run before the GPU thread starts.
#pragma once

#include <array>
#include <cstdint>
#include <set>

#include "server/hw/dma/dma_buffer.h"
#include "server/gpu/abi/nvme_queue_pair.h"

using NvmeQueuePairTable = std::array<NvmeQueuePair, kNvmeQueuePairRecords>;

NvmeQueuePairTable& host_nvme_qps();

enum class QueuePairKind {
  Drive,  // a drive's I/O queue: 32 KiB submission and 8 KiB completion ring
  Group,  // a drive group's CPU queue: 64 KiB and 16 KiB
};

// Fills `record` for queue `qid` whose doorbells lie in `doorbell_page`
// `stride` bytes apart (NVMe doorbell layout), and zeroes both rings.
void init_nvme_qp(NvmeQueuePair& record, std::uint16_t qid, std::uint32_t stride,
                  const DmaBuffer& doorbell_page, const DmaBuffer& sq_ring,
                  const DmaBuffer& cq_ring, QueuePairKind kind);

// Copies the host records of `indices` to the module's table before a launch:
// 0, or -5 after logging (also for an index outside the table).
int update_nvme_qps(const std::set<int>& indices);
