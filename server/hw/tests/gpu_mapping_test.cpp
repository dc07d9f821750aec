// GPUDevice's bookkeeping of host ranges mapped by the driver and registered
// with the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "server/hw/gpu/gpu_device.h"
#include "server/hw/driver/driver_commands.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/tests/dma_test_fixture.h"

namespace {

// Adds ring addresses, log texts and a view of the driver's unmap requests to the DMA fixture. The
// tests compare GPUDevice's records with what the driver and the GPU saw, so a range forgotten on
// one side shows up.
class GpuMappingTest : public hw_test::DmaTest {
 protected:
  // Takes the physical address from the preallocated table, counting from its first submission
  // ring. No two tests here use the same index.
  std::uint64_t ring(int i) const {
    return table_->paddr[PreallocMemTable::kDgSubmissionRings + i];
  }
  static std::string text(const char* format, std::uint64_t phys, std::uint64_t length) {
    // The format arrives as an argument, so fmt can check it only at run time. The cast is needed
    // because {:p} takes pointers, not integers.
    return fmt::format(fmt::runtime(format), reinterpret_cast<const void*>(phys), length);
  }
  // The unmap requests the driver received, as (physical address, length).
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> unmap_requests() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
    for (const sim::RecordedCommand& c : sim::storage_driver()->commands()) {
      // The recording holds other driver commands too; the unmaps are kept in the order they
      // arrived.
      if (c.code != dravo_ioctl::IOCTL_MEM_UNMAP) continue;
      MemMapRequest r{};
      // Copying avoids reading the payload bytes through a pointer of another type.
      std::memcpy(&r, c.payload.data(), sizeof r);
      requests.emplace_back(r.paddr, r.length);
    }
    return requests;
  }
};

// Some expected log lines below spell this length out as 65536, so they have to change with it.
constexpr std::uint64_t kRingBytes = 65536;

TEST_F(GpuMappingTest, MappedRangeIsReachableFromHostAndGpu) {
  const DmaBuffer buffer = gpu_->map_host(ring(0), kRingBytes, true);
  ASSERT_TRUE(buffer.valid());
  EXPECT_EQ(buffer.phys, ring(0));
  // The host pointer leads straight to the simulated physical memory, with no copy in between.
  EXPECT_EQ(buffer.host, sim::PhysicalMemory::instance().to_host(ring(0), kRingBytes));
  static_cast<std::uint32_t*>(buffer.host)[100] = 0xFEED;
  std::uint32_t read = 0;
  // Element 100 of a 32-bit array starts at byte 400, so the GPU must read the value the host has
  // just stored.
  ASSERT_EQ(plat::cudaMemcpy(&read, reinterpret_cast<void*>(buffer.device + 400), 4,
                             plat::cudaMemcpyDeviceToHost),
            plat::cudaSuccess);
  EXPECT_EQ(read, 0xFEEDu);
}

TEST_F(GpuMappingTest, SecondMapOfTheSameRangeReusesItAndCancelsAQueuedUnmap) {
  const DmaBuffer first = gpu_->map_host(ring(1), kRingBytes, true);
  ASSERT_TRUE(first.valid());
  // The range is only marked here and stays mapped until the flush, which is why the next map can
  // take it back.
  gpu_->queue_unmap(ring(1), kRingBytes);
  EXPECT_TRUE(log_.has(text("debug GPUDevice: {:p}~{} queued for unmapping", ring(1), kRingBytes)));
  const DmaBuffer again = gpu_->map_host(ring(1), kRingBytes, true);
  EXPECT_TRUE(log_.has(text("debug GPUDevice: {:p}~{} already mapped", ring(1), kRingBytes)));
  EXPECT_EQ(again.host, first.host);
  EXPECT_EQ(again.device, first.device);
  EXPECT_EQ(again.phys, first.phys);
  gpu_->flush_unmaps();
  // Had the second map not removed the range from the queue, the flush would have released a
  // buffer that is in use.
  EXPECT_TRUE(registered(ring(1), kRingBytes));
}

TEST_F(GpuMappingTest, SecondMapWithAnotherLengthIsRefused) {
  ASSERT_TRUE(gpu_->map_host(ring(2), kRingBytes, true).valid());
  // The 4096 bytes lie inside the mapped range, yet they are refused: a range is reused only with
  // exactly its recorded length.
  const DmaBuffer refused = gpu_->map_host(ring(2), 4096, true);
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(refused.host, nullptr);
  EXPECT_EQ(refused.device, 0u);
  EXPECT_TRUE(
      log_.has(fmt::format("error GPUDevice: {:p}~4096 already mapped with different len 65536",
                           reinterpret_cast<const void*>(ring(2)))));
  EXPECT_TRUE(registered(ring(2), kRingBytes));  // the first mapping stands
}

TEST_F(GpuMappingTest, QueuedUnmapsGoAtTheFlushInAddressOrder) {
  // The ranges are mapped as 5, 3, 4 and queued as 5, 3, so unmapping 3 before 5 cannot come from
  // either of those orders.
  for (int i : {5, 3, 4}) ASSERT_TRUE(gpu_->map_host(ring(i), kRingBytes, true).valid());
  for (int i : {5, 3}) gpu_->queue_unmap(ring(i), kRingBytes);
  EXPECT_TRUE(registered(ring(5), kRingBytes));  // usable until the flush
  gpu_->flush_unmaps();
  EXPECT_FALSE(registered(ring(3), kRingBytes));
  EXPECT_FALSE(registered(ring(5), kRingBytes));
  EXPECT_TRUE(registered(ring(4), kRingBytes));
  const auto flushed = log_.starting_with("debug GPUDevice: ");
  const std::string unmapped3 = text("debug GPUDevice: {:p}~{} unmapped", ring(3), kRingBytes);
  const std::string unmapped5 = text("debug GPUDevice: {:p}~{} unmapped", ring(5), kRingBytes);
  const auto at = [&](const std::string& line) {
    // Gives the position of the line, or the size of the list when the line is absent.
    return std::find(flushed.begin(), flushed.end(), line) - flushed.begin();
  };
  // Proves that the line for ring 5 exists. Together with the next check it proves the line for
  // ring 3 too, since a missing one would have the larger position.
  ASSERT_LT(at(unmapped5), static_cast<long>(flushed.size()));
  EXPECT_LT(at(unmapped3), at(unmapped5));
  gpu_->flush_unmaps();  // the queue is empty now
  EXPECT_EQ(log_.count(unmapped3), 1);
}

TEST_F(GpuMappingTest, UnknownRangesAreNotMapped) {
  gpu_->queue_unmap(ring(6), kRingBytes);
  gpu_->unmap(ring(6), kRingBytes);
  // One error comes from each of the two calls. The flush then logs nothing, so the unknown range
  // was not queued.
  EXPECT_EQ(log_.count("error Physical address not mapped"), 2);
  gpu_->flush_unmaps();
  EXPECT_TRUE(log_.starting_with("debug GPUDevice: ").empty());
}

TEST_F(GpuMappingTest, UnmapOfAQueuedRangeReleasesItOnce) {
  ASSERT_TRUE(gpu_->map_host(ring(7), kRingBytes, true).valid());
  gpu_->queue_unmap(ring(7), kRingBytes);
  // Set up before the unmap, so that the releases by unmap and by the flush are both counted.
  count_unmaps();
  gpu_->unmap(ring(7), kRingBytes);
  gpu_->flush_unmaps();
  // The direct unmap also takes the range out of the queue; otherwise the flush would release it a
  // second time and the count would be 2.
  EXPECT_EQ(unmaps(log_), 1);
  EXPECT_FALSE(registered(ring(7), kRingBytes));
}

TEST_F(GpuMappingTest, UnmapReleasesTheRecordedLength) {
  ASSERT_TRUE(gpu_->map_host(ring(9), kRingBytes, true).valid());
  // The address alone finds the record. The driver receives the recorded 65536 bytes and not the
  // 4096 passed here, so no part of the range stays mapped.
  gpu_->unmap(ring(9), 4096);
  EXPECT_EQ(unmap_requests(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{ring(9), kRingBytes}}));
  EXPECT_FALSE(registered(ring(9), kRingBytes));
}

TEST_F(GpuMappingTest, TheLastReleaseUnmapsEveryRangeAndNamesTheUnqueuedOnes) {
  ASSERT_TRUE(gpu_->map_host(ring(10), kRingBytes, true).valid());
  ASSERT_TRUE(gpu_->map_host(ring(11), kRingBytes, true).valid());
  gpu_->queue_unmap(ring(11), kRingBytes);
  // Destroying the device releases what is still mapped, whether it was queued or not.
  gpu_.reset();
  auto requests = unmap_requests();
  // The order of these releases is not part of the check, so both lists are sorted before they are
  // compared.
  std::sort(requests.begin(), requests.end());
  auto expected = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{ring(10), kRingBytes},
                                                                       {ring(11), kRingBytes}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requests, expected);
  // Ring 11 was queued and goes silently; only ring 10, which nobody asked to unmap, earns a
  // warning.
  EXPECT_EQ(log_.starting_with("warning GPUDevice: ").size(), 1u);
  EXPECT_TRUE(log_.has(text("warning GPUDevice: {:p}~{} still mapped at release", ring(10), kRingBytes)));
}

TEST_F(GpuMappingTest, FailedRegistrationGivesTheMappingBack) {
  // The driver has mapped the range by the time registration fails, so map_host has to undo that
  // mapping before it returns an invalid buffer.
  ASSERT_EQ(sim::gpu().fail_call("cudaHostRegister", 1, plat::cudaErrorMemoryAllocation), 0);
  count_unmaps();
  EXPECT_FALSE(gpu_->map_host(ring(8), kRingBytes, true).valid());
  // The refused buffer carries no host pointer, so the address for the expected log lines comes
  // from the simulator.
  const void* host = sim::PhysicalMemory::instance().to_host(ring(8), kRingBytes);
  EXPECT_TRUE(log_.has(fmt::format("error Can not register host address: {:p}, rc = 2", host)));
  EXPECT_TRUE(
      log_.has(fmt::format("error GPUDevice: failed to register host mem {:p}: phy={:p}, len=65536",
                           host, reinterpret_cast<const void*>(ring(8)))));
  EXPECT_EQ(unmaps(log_), 1);

  // This call fails one step later, when the range is already registered. Both the registration
  // and the driver mapping must be undone, which brings the running total of unmaps to 2.
  ASSERT_EQ(sim::gpu().fail_call("cudaHostGetDevicePointer", 1, plat::cudaErrorInvalidValue), 0);
  EXPECT_FALSE(gpu_->map_host(ring(8), kRingBytes, true).valid());
  EXPECT_TRUE(log_.has(fmt::format("error Failed to get device pointer for: {:p}, rc = 1", host)));
  EXPECT_FALSE(registered(ring(8), kRingBytes));
  EXPECT_EQ(unmaps(log_), 2);
  // Nothing was recorded: a later map starts afresh.
  sim::storage_driver()->knobs().failures().clear();
  EXPECT_TRUE(gpu_->map_host(ring(8), kRingBytes, true).valid());
}

TEST_F(GpuMappingTest, DeviceRegistersAreRegisteredAsIoMemory) {
  // The GPU rings device registers through such a mapping; the driver maps
  // the register block of a controller it holds. Here a preallocated page
  // stands in: what matters is that the registration is accepted as I/O memory.
  const DmaBuffer page = gpu_->map_host(table_->paddr[PreallocMemTable::kPages], 4096, false);
  ASSERT_TRUE(page.valid());
  EXPECT_TRUE(registered(table_->paddr[PreallocMemTable::kPages], 4096));
}

}  // namespace
