/*
 * Sets up the host DMA space against the simulated storage driver and checks its address offsets,
 * its ring and page lookups, and what stays registered after destruction or a failed set-up.
 * Expected addresses come from table_, which the fixture reads from the same driver, and from the
 * simulated physical memory. Registration is probed by registering a range again, and unmaps are
 * counted by making them fail, so that they leave log lines. The failure tests therefore arm their
 * rules and call count_unmaps() before they run SetupHostDMA.
 */
#include "server/hw/dma/dma_space.h"

#include <gtest/gtest.h>

#include "server/hw/tests/dma_test_fixture.h"

namespace {

using Table = PreallocMemTable;

class DmaSpaceTest : public hw_test::DmaTest {};

TEST_F(DmaSpaceTest, AddressOffsetsCoverExactlyTheTwoNodes) {
  auto dma = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(dma);
  const DRAVO_DMA_Pool& pool = dma->dma_pool();
  ASSERT_EQ(pool.node_count, 2u);
  ASSERT_EQ(pool.node_ids[0], 0);
  ASSERT_EQ(pool.node_ids[1], 1);
  const AddrOffsTable& offs = dma->addr_offs();
  // The table is four blocks of 128 entries, indexed by node id, with -1 for a node that has no
  // pool. Entry 129 is node 1 of the second block and must be set; 130 would be node 2 and must be
  // -1.
  for (int i = 0; i < 512; ++i) {
    const bool node_entry = i % 128 < 2;
    EXPECT_EQ(offs[i] != -1, node_entry) << i;
  }
  for (int id : {0, 1}) {
    // The signed offset is converted to unsigned for the addition, so a negative one wraps round
    // to the right address. Blocks 128 and 384 hold the host offsets of the kernel and GPU pools,
    // and block 256 the device offset of the GPU pool.
    auto host = [](std::uint64_t phys, std::int64_t offset) {
      return reinterpret_cast<void*>(phys + offset);
    };
    sim::PhysicalMemory& memory = sim::PhysicalMemory::instance();
    EXPECT_EQ(host(pool.kern_pool_paddr[id], offs[128 + id]),
              memory.to_host(pool.kern_pool_paddr[id], 4096));
    EXPECT_EQ(host(pool.gpu_pool_paddr[id], offs[384 + id]),
              memory.to_host(pool.gpu_pool_paddr[id], 4096));
    EXPECT_TRUE(registered(pool.kern_pool_paddr[id], pool.kern_pool_pages * 4096ull));
    // The device side of the pool: what the host writes, a copy from the GPU reads back.
    auto* word = static_cast<std::uint64_t*>(host(pool.gpu_pool_paddr[id], offs[384 + id]));
    *word = 0x600D'0000 + id;
    // Starts at zero, which neither node's value equals. The value written ends in the node id, so
    // a mix-up of the two nodes' offsets shows as well.
    std::uint64_t read = 0;
    ASSERT_EQ(
        plat::cudaMemcpy(&read, reinterpret_cast<void*>(pool.gpu_pool_paddr[id] + offs[256 + id]),
                         sizeof read, plat::cudaMemcpyDeviceToHost),
        plat::cudaSuccess);
    EXPECT_EQ(read, 0x600D'0000u + id);
  }
}

TEST_F(DmaSpaceTest, LookupsFindTheTableEntries) {
  auto dma = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(dma);
  const auto& p = table_->paddr;
  struct Case {
    const char* name;
    DmaBuffer buffer;
    std::uint64_t phys;
  };
  // Queues count from 1 and rings lie drive by drive: PD 31 q65 is 31 * 65 + 64 = 2079, and DG 3
  // q128 is 3 * 128 + 127 = 511. The DG pages follow the 32 PD pages, so DG page 3 is 32 + 3 = 35.
  // Both values of the last PD argument must give the same physical ring.
  const Case cases[] = {
      {"control page", dma->ipc_page(), p[Table::kControlPage]},
      {"PD 0 q1 SQ", dma->pd_sq_ring(0, 1, false), p[Table::kPdSubmissionRings]},
      {"PD 31 q65 SQ", dma->pd_sq_ring(31, 65, false), p[Table::kPdSubmissionRings + 2079]},
      {"PD 31 q65 CQ host", dma->pd_cq_ring(31, 65, true), p[Table::kPdCompletionRings + 2079]},
      {"PD 31 q65 CQ", dma->pd_cq_ring(31, 65, false), p[Table::kPdCompletionRings + 2079]},
      {"DG 0 q1 SQ", dma->dg_sq_ring(0, 1), p[Table::kDgSubmissionRings]},
      {"DG 3 q128 CQ", dma->dg_cq_ring(3, 128), p[Table::kDgCompletionRings + 511]},
      {"PD page 0", dma->pd_page(0), p[Table::kPages]},
      {"DG page 3", dma->dg_page(3), p[Table::kPages + 35]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.buffer.phys, c.phys) << c.name;
    EXPECT_EQ(c.buffer.host, sim::PhysicalMemory::instance().to_host(c.phys, 4096)) << c.name;
    // The table holds no device addresses to compare with, so nonzero is all that is asked.
    EXPECT_NE(c.buffer.device, 0u) << c.name;
  }
  // An unchecked index could land on a neighbour instead of failing: PD 0 q66 would be ring 65,
  // the first of PD 1, and DG page -1 would be page 31, which belongs to a PD.
  for (const DmaBuffer& outside :
       {dma->pd_sq_ring(32, 1, false), dma->pd_cq_ring(0, 66, true), dma->dg_sq_ring(4, 1),
        dma->dg_cq_ring(0, 0), dma->pd_page(32), dma->dg_page(-1)})
    EXPECT_FALSE(outside.valid());
}

TEST_F(DmaSpaceTest, DestructionKeepsOnlyTheControlPage) {
  auto dma = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(dma);
  // Taken by value, since the reset below destroys the object that dma_pool() refers into.
  const DRAVO_DMA_Pool pool = dma->dma_pool();
  const DmaBuffer control = dma->ipc_page();
  dma.reset();
  const auto& p = table_->paddr;
  EXPECT_TRUE(registered(p[Table::kControlPage], 4096));
  // The last entry of a table is probed, so a teardown loop that stops one short is noticed.
  EXPECT_FALSE(registered(p[Table::kDgSubmissionRings + 511], 65536));
  EXPECT_FALSE(registered(p[Table::kPdCompletionRings + 2079], 8192));
  EXPECT_FALSE(registered(p[Table::kPages + 35], 4096));
  EXPECT_FALSE(registered(pool.kern_pool_paddr[1], pool.kern_pool_pages * 4096ull));
  EXPECT_FALSE(registered(pool.gpu_pool_paddr[0], pool.gpu_pool_pages * 4096ull));

  // A later set-up finds the control page mapped and reuses it.
  auto again = SetupHostDMA(driver_, gpu_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ipc_page().host, control.host);
  EXPECT_EQ(again->ipc_page().device, control.device);
}

TEST_F(DmaSpaceTest, FailureAtPdCompletionRing100UnmapsWhatWasMapped) {
  // Maps before it: 4 node pools, the control page, 512 DG ring pairs, 100 PD
  // ring pairs and PD submission ring 100.
  const unsigned failing_map = 4 + 1 + 2 * 512 + 2 * 100 + 1 + 1;
  // The first 4 + 1 + 1024 + 200 + 1 = 1230 maps succeed and number 1231 is refused. The control
  // page stays mapped, which leaves 1229 to undo.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_MEM_MAP", failing_map,
                                                     plat::ERROR_GEN_FAILURE);
  count_unmaps();
  EXPECT_FALSE(SetupHostDMA(driver_, gpu_));
  // Ring 100 is PD 1 q36, as 1 * 65 + 35 = 100.
  const std::uint64_t ring100 = table_->paddr[Table::kPdCompletionRings + 100];
  // One such line means that the set-up stopped at the first ring it could not map. The refused
  // unmaps log under another prefix and are not counted here.
  EXPECT_EQ(log_.starting_with("error GPUDevice: failed to mmap ").size(), 1u);
  EXPECT_TRUE(log_.has(
      fmt::format("error GPUDevice: failed to mmap {:p}", reinterpret_cast<const void*>(ring100))));
  // All DG rings, PD rings 0 to 99 of both kinds, PD submission ring 100 and the pools.
  EXPECT_EQ(unmaps(log_), 2 * 512 + 2 * 100 + 1 + 4);
  const auto& p = table_->paddr;
  EXPECT_TRUE(registered(p[Table::kControlPage], 4096));
  // The registrations must be gone although count_unmaps() makes the driver's unmap commands fail.
  for (int i = 0; i < 512; ++i) {
    ASSERT_FALSE(registered(p[Table::kDgSubmissionRings + i], 65536)) << i;
    ASSERT_FALSE(registered(p[Table::kDgCompletionRings + i], 16384)) << i;
  }
  // Submission ring 100 was mapped before the failure and is included; completion ring 100 never
  // was, so the next loop ends at 99.
  for (int j = 0; j <= 100; ++j) ASSERT_FALSE(registered(p[Table::kPdSubmissionRings + j], 32768));
  for (int j = 0; j < 100; ++j) ASSERT_FALSE(registered(p[Table::kPdCompletionRings + j], 8192));
}

TEST_F(DmaSpaceTest, FailedPoolMappingUnmapsTheMappedPools) {
  struct Case {
    unsigned failing_map;
    const char* text;
    int unmapped;
  };
  // The pools are the first four maps, so a failure at map n leaves n - 1 to undo: a failure at
  // the fourth unmaps three.
  const Case cases[] = {
      {1, "error Failed to map Kern DMA pools from kernel", 0},
      {2, "error Failed to map GPU DMA pools from kernel", 1},
      {4, "error Failed to map GPU DMA pools from kernel", 3},
  };
  for (const Case& c : cases) {
    hw_test::LogCapture log;
    // Comes before this case's rules are armed, because it drops the rules left by the case
    // before, the failing unmaps among them.
    sim::storage_driver()->knobs().failures().clear();
    sim::storage_driver()->knobs().failures().fail_nth("IOCTL_MEM_MAP", c.failing_map,
                                                       plat::ERROR_GEN_FAILURE);
    count_unmaps();
    EXPECT_FALSE(SetupHostDMA(driver_, gpu_)) << c.failing_map;
    EXPECT_TRUE(log.has(c.text)) << c.failing_map;
    EXPECT_EQ(unmaps(log), c.unmapped) << c.failing_map;
  }
}

TEST_F(DmaSpaceTest, DriverRefusalsFailTheSetUp) {
  struct Case {
    const char* command;
    const char* text;
    int unmapped;
  };
  // The pool query comes before any mapping, so its refusal leaves nothing to undo. The address
  // query follows the four pool maps, which then have to go.
  const Case cases[] = {
      {"IOCTL_DMA_POOL_GET", "error Failed to get DMA pool from kernel", 0},
      {"IOCTL_PREALLOC_MEM_GET", "error Failed to get DMA addrs from kernel", 4},
  };
  for (const Case& c : cases) {
    hw_test::LogCapture log;
    sim::storage_driver()->knobs().failures().clear();
    // The count starts when the rule is armed, so the address query that the fixture's SetUp
    // already made does not use it up.
    sim::storage_driver()->knobs().failures().fail_nth(c.command, 1, plat::ERROR_GEN_FAILURE);
    count_unmaps();
    EXPECT_FALSE(SetupHostDMA(driver_, gpu_)) << c.command;
    EXPECT_TRUE(log.has(c.text)) << c.command;
    EXPECT_EQ(unmaps(log), c.unmapped) << c.command;
  }
}

}  // namespace
