// The host side with the real GPU module: its kernels follow the version
// handshake, and after a fault in the kernels the run loop leaves the GPU
// readable for the diagnostic report.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_diag.h"
#include "server/hw/gpu/gpu_printf.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/hw/tests/dma_test_fixture.h"
#include "server/hw/tests/gpu_thread_harness.h"

namespace {

class GpuModuleIntegrationTest : public hw_test::DmaTest {
 protected:
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 100 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  }
};

TEST_F(GpuModuleIntegrationTest, KernelsFollowTheHandshakeAndAFaultLeavesThemReadable) {
  // 1. DMA space, tables, control page; drive group 0's CPU queues set up and
  //    its slot published with one member whose queues are not set up.
  auto dma = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(dma);
  ASSERT_EQ(gpu_upload_tables(dma->dma_pool(), dma->addr_offs(), dma->bar1_record()), 0);
  IPCPage& page = *static_cast<IPCPage*>(dma->ipc_page().host);
  ipc_page_reset(page);
  std::memset(dma->dg_page(0).host, 0, 4096);
  std::set<int> queue_pairs;
  for (int q = 1; q <= 4; ++q) {
    const int index = dg_queue_pair_index(0, q);
    init_nvme_qp(host_nvme_qps()[index], static_cast<std::uint16_t>(q), 4, dma->dg_page(0),
                 dma->dg_sq_ring(0, q), dma->dg_cq_ring(0, q), QueuePairKind::Group);
    queue_pairs.insert(index);
  }
  IpcDgSlot& slot = page.pending_dg_slots[0];
  slot.raid_mode = 1;  // RAID0
  slot.state = 2;
  slot.member_count = 1;
  slot.total_blocks = 1024;
  slot.members[0] = {0, 1, 0, 9 << 4, 0};

  // 2. Launch and relaunch: the module's warps answer their heartbeats and
  //    leave on each version change.
  hw_test::GpuThreadHarness gpu_thread(*gpu_, *dma, dma->ipc_page(), queue_pairs);
  gpu_thread.cpu_queues = 4;
  gpu_thread.queues_per_drive = 2;
  gpu_thread.kick();
  EXPECT_TRUE(eventually([&] { return ipc_load(page.secondary_heartbeats[95]) == 0; }));
  gpu_thread.kick();
  EXPECT_EQ(gpu_thread.results(), std::vector<int>{0});
  EXPECT_EQ(page.running_version, 2u);

  // 3. A fault inside the kernels: the error flag, the printf record, the pools.
  sim::gpu().inject_kernel_fault(77);
  EXPECT_TRUE(eventually([&] { return ipc_load(page.gpu_error) == 77; }));
  sim::gpu().inject_kernel_fault(0);
  gpu_thread.kick();  // answered while parked
  EXPECT_EQ(gpu_thread.results().size(), 1u);
  dump_gpu_printf();
  EXPECT_EQ(log_.starting_with("error GPU module fault 77").size(), 1u);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> report(
      static_cast<std::uint8_t*>(std::calloc(kGpuDiagBytes, 1)), &std::free);
  EXPECT_EQ(gpu_diag_dump(report.get()), 0);

  // 4. Only a cleared flag lets the loop go on; the shutdown kick then ends it.
  ipc_store(page.gpu_error, 0);
  gpu_thread.kick();
  gpu_thread.stop();
  gpu_free_tables();
  dma.reset();
  EXPECT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);  // no kernel left running
}

}  // namespace
