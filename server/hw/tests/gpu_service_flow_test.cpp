// The GPU side of the service's start and kicks, end to end on the simulated
// driver and GPU with the stand-in module.
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/hw/tests/control_page_module.h"
#include "server/hw/tests/dma_test_fixture.h"
#include "server/hw/tests/gpu_thread_harness.h"

namespace {

using hw_test::read_symbol;
using hw_test::read_symbol_into;

class GpuServiceFlowTest : public hw_test::DmaTest {};

// Sets up drive group 0's CPU queues as the drive-group runtime does.
std::set<int> init_group_queue_pairs(const DMASpace& dma, int dg) {
  const DmaBuffer page = dma.dg_page(dg);
  std::memset(page.host, 0, 4096);
  std::set<int> indices;
  for (int q = 1; q <= kDgCpuQueues; ++q) {
    const int index = dg_queue_pair_index(dg, q);
    init_nvme_qp(host_nvme_qps()[index], static_cast<std::uint16_t>(q), 4, page,
                 dma.dg_sq_ring(dg, q), dma.dg_cq_ring(dg, q), QueuePairKind::Group);
    indices.insert(index);
  }
  return indices;
}

TEST_F(GpuServiceFlowTest, SetUpLaunchRelaunchAndStop) {
  const std::uint32_t runs = read_symbol(control_page_module_log).attach_runs;  // earlier tests' launches
  // 1. Host DMA memory on the driver's two-node pools, then the GPU tables.
  auto dma = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(dma);
  ASSERT_EQ(gpu_upload_tables(dma->dma_pool(), dma->addr_offs(), dma->bar1_record()), 0);
  const DRAVO_DMA_Pool& pool = dma->dma_pool();
  std::uint64_t kern_tables[128] = {};
  read_symbol_into(kern_paddr_tbls, kern_tables, sizeof kern_tables);
  for (int id : {0, 1}) {
    ASSERT_NE(kern_tables[id], 0u) << id;
    std::uint64_t first_page = 0;
    ASSERT_EQ(plat::cudaMemcpy(&first_page, reinterpret_cast<void*>(kern_tables[id]), 8,
                               plat::cudaMemcpyDeviceToHost),
              plat::cudaSuccess);
    EXPECT_EQ(first_page, pool.kern_pool_paddr[id]) << id;
  }
  EXPECT_EQ(kern_tables[2], 0u);

  // 2. The control page reset, drive group 0 published in its pending slot.
  IPCPage& page = *static_cast<IPCPage*>(dma->ipc_page().host);
  ipc_page_reset(page);
  const std::set<int> queue_pairs = init_group_queue_pairs(*dma, 0);
  page.pending_dg_slots[0].member_count = 3;
  page.pending_dg_slots[0].total_blocks = 1 << 20;

  // 3. The first kick launches on the published slot and the prepared queues.
  hw_test::GpuThreadHarness gpu_thread(*gpu_, *dma, dma->ipc_page(), queue_pairs);
  gpu_thread.kick();
  EXPECT_EQ(page.running_version, 1u);
  EXPECT_EQ(page.current_dg_slots[0].total_blocks, 1u << 20);
  ControlPageModuleLog log = read_symbol(control_page_module_log);
  EXPECT_EQ(log.attach_runs, runs + 1);
  EXPECT_EQ(log.page, dma->ipc_page().device);
  std::vector<NvmeQueuePair> qps(kNvmeQueuePairRecords);
  read_symbol_into(nvme_qps, qps.data(), sizeof nvme_qps);
  const NvmeQueuePair& q128 = qps[dg_queue_pair_index(0, 128)];
  EXPECT_EQ(q128.sq_paddr, dma->dg_sq_ring(0, 128).phys);
  EXPECT_EQ(q128.sq_doorbell_gpu, dma->dg_page(0).device + 2 * 128 * 4);
  EXPECT_EQ(q128.in_use, 1);

  // 4. A kick stops the kernels and launches them again on the next version.
  gpu_thread.kick();
  EXPECT_EQ(page.running_version, 2u);
  EXPECT_EQ(read_symbol(control_page_module_log).attach_runs, runs + 2);

  // 5. The group deleted: the next cycle has nothing to serve.
  page.pending_dg_slots[0].member_count = 0;
  gpu_thread.kick();
  EXPECT_TRUE(log_.has("info No active DGs"));
  EXPECT_EQ(read_symbol(control_page_module_log).attach_runs, runs + 2);

  // 6. Shutdown: the last kick ends the GPU thread.
  gpu_thread.stop();
  EXPECT_EQ(gpu_thread.results(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(page.progress_dg, -1);
  gpu_free_tables();
  dma.reset();
  EXPECT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);  // no kernel left running
}

}  // namespace
