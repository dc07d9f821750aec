// The queue-pair set-up shared by every drive kind.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "server/drive/physical_drive.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/nvme/nvme_qp_table.h"

// Queue ids run from 1 to the queue count + 1, but a drive owns only its 65
// records: the block kinds report 65 queues, and id 66 would be the next
// drive's first record.
void DravoPhysicalDrive::reset_qps(std::set<int>& indices) {
  if (missing()) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  const int last_queue = std::min(queue_count_ + 1, kPdQueuesPerSlot);
  for (int q = 1; q <= last_queue; ++q) {
    const DmaBuffer sq = dma_->pd_sq_ring(pd_slot_, q, force_kmem_);
    const DmaBuffer cq = dma_->pd_cq_ring(pd_slot_, q, force_kmem_);
    const DmaBuffer doorbells = get_doorbell_page();
    const int stride = get_doorbell_stride();
    const int index = pd_queue_pair_index(pd_slot_, q);
    NvmeQueuePair& record = host_nvme_qps()[index];
    init_nvme_qp(record, static_cast<std::uint16_t>(q), static_cast<std::uint32_t>(stride),
                 doorbells, sq, cq, QueuePairKind::Drive);
    indices.insert(index);
    spdlog::debug(
        "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
        pd_slot_, q, record.sq_doorbell_host, record.sq_doorbell_gpu, record.cq_doorbell_host,
        record.cq_doorbell_gpu, cq.phys);
  }
}
