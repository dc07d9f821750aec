/*
 * Checks how init_nvme_qp fills a queue pair record from three mapped buffers: the doorbell page,
 * the submission ring and the completion ring. Records are preset to all ones, so a field the call
 * writes can be told from one it must leave alone. The rings start out as 0xAB and have to be zero
 * afterwards.
 */
#include "server/hw/nvme/nvme_qp_table.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Host memory standing in for mapped buffers; device addresses are made up.
struct FakeBuffer {
  explicit FakeBuffer(std::size_t bytes, std::uint64_t device, std::uint64_t phys)
      : bytes_(bytes, 0xAB), buffer{bytes_.data(), device, phys} {}
  bool all_zero() const {
    for (std::uint8_t b : bytes_)
      if (b != 0) return false;
    return true;
  }
  // Has to stay declared ahead of buffer: members are initialised in declaration order, and buffer
  // takes the pointer to this storage.
  std::vector<std::uint8_t> bytes_;
  DmaBuffer buffer;
};

TEST(NvmeQpTable, StartsFilledWithAllOnes) {
  const NvmeQueuePairTable& table = host_nvme_qps();
  // One field from the first record and one from the last, to cover both ends of the table.
  EXPECT_EQ(table[0].sq_paddr, ~std::uint64_t{0});
  EXPECT_EQ(table[kNvmeQueuePairRecords - 1].in_use, 0xFF);
}

TEST(NvmeQpTable, DoorbellsFollowTheStride) {
  struct Case {
    std::uint32_t stride;
    std::uint64_t sq_offset;
    std::uint64_t cq_offset;
  };
  // For queue id 3 the submission doorbell lies at 2 * 3 * stride and the completion doorbell one
  // stride further: 24 and 28 with stride 4, 48 and 56 with stride 8.
  for (const Case c : {Case{4, 24, 28}, Case{8, 48, 56}}) {
    FakeBuffer page(4096, 0x5000'0000, 0x9000);
    FakeBuffer sq(32768, 0x6000'0000, 0xA000);
    FakeBuffer cq(8192, 0x7000'0000, 0xB000);
    NvmeQueuePair record;
    std::memset(&record, 0xFF, sizeof record);
    init_nvme_qp(record, 3, c.stride, page.buffer, sq.buffer, cq.buffer, QueuePairKind::Drive);
    const auto page_host = reinterpret_cast<std::uint64_t>(page.buffer.host);
    EXPECT_EQ(record.sq_doorbell_gpu, 0x5000'0000 + c.sq_offset) << c.stride;
    EXPECT_EQ(record.sq_doorbell_host, page_host + c.sq_offset) << c.stride;
    EXPECT_EQ(record.cq_doorbell_gpu, 0x5000'0000 + c.cq_offset) << c.stride;
    EXPECT_EQ(record.cq_doorbell_host, page_host + c.cq_offset) << c.stride;
  }
}

TEST(NvmeQpTable, RecordTakesTheRingsAndLeavesTheRestAlone) {
  for (QueuePairKind kind : {QueuePairKind::Drive, QueuePairKind::Group}) {
    const bool drive = kind == QueuePairKind::Drive;
    FakeBuffer page(4096, 0x1000, 0x2000);
    // A Group pair has rings twice the size of a Drive pair's. all_zero looks at the whole buffer,
    // so clearing only the Drive size for a Group would fail.
    FakeBuffer sq(drive ? 32768 : 65536, 0x3000, 0x4000);
    FakeBuffer cq(drive ? 8192 : 16384, 0x5000, 0x6000);
    NvmeQueuePair record;
    std::memset(&record, 0xFF, sizeof record);
    init_nvme_qp(record, 1, 4, page.buffer, sq.buffer, cq.buffer, kind);
    // The paddr fields take the buffer's physical address, and the gpu fields its device address.
    EXPECT_EQ(record.sq_paddr, 0x4000u);
    EXPECT_EQ(record.cq_paddr, 0x6000u);
    EXPECT_EQ(record.sq_gpu, 0x3000u);
    EXPECT_EQ(record.sq_host, reinterpret_cast<std::uint64_t>(sq.buffer.host));
    EXPECT_EQ(record.cq_gpu, 0x5000u);
    EXPECT_EQ(record.cq_host, reinterpret_cast<std::uint64_t>(cq.buffer.host));
    EXPECT_EQ(record.zero0 | record.zero1 | record.zero2 | record.zero3, 0u);
    EXPECT_EQ(record.qid, 1);
    EXPECT_EQ(record.in_use, 1);
    // These bytes keep their preset, so the call may not clear or overwrite the record as a whole.
    EXPECT_EQ(record.untouched0, 0xFF);
    for (std::uint8_t b : record.untouched1) EXPECT_EQ(b, 0xFF);
    EXPECT_TRUE(sq.all_zero());
    EXPECT_TRUE(cq.all_zero());
  }
}

}  // namespace
