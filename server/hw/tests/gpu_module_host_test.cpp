// The host side of the module interface on the stand-in module: table
// upload, consistency-check events, the printf buffer and the diagnostic copies.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "server/hw/gpu/cc_event_list.h"
#include "server/hw/gpu/gpu_diag.h"
#include "server/hw/gpu/gpu_printf.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/hw/tests/control_page_module.h"
#include "server/hw/tests/gpu_host_fixture.h"

namespace {

using hw_test::read_symbol;

// The base fixture creates the device before each test; the tests then read and write the module's
// globals directly, standing in for the kernels.
class GpuModuleHostTest : public hw_test::GpuHostTest {};

template <class T>
void write_symbol(const T& symbol, const void* value, std::size_t bytes, std::size_t offset = 0) {
  // The offset counts bytes, not elements, whatever the type of the symbol.
  ASSERT_EQ(plat::cudaMemcpyToSymbol(symbol, value, bytes, offset), plat::cudaSuccess);
}

TEST_F(GpuModuleHostTest, UploadCopiesTheTablesAndInitialisesThem) {
  DRAVO_DMA_Pool pool{};
  pool.kern_pool_pages = 77;
  AddrOffsTable offs;
  // All entries but one hold -1, so the checks of entries 5 and 6 show that each value lands at
  // its own index.
  offs.fill(-1);
  offs[5] = 4242;
  // The upload reads this host table, so the record has to be changed before the call.
  host_nvme_qps()[2591].qid = 128;
  // Only the difference is checked, because the module's counter may already have counted earlier
  // runs.
  const auto runs = read_symbol(control_page_module_log).init_tables_runs;
  ASSERT_EQ(gpu_upload_tables(pool, offs, Bar1Record{}), 0);
  EXPECT_EQ(read_symbol(dma_pool).kern_pool_pages, 77u);
  std::int64_t copied_offs[512];
  hw_test::read_symbol_into(addr_offs, copied_offs, sizeof copied_offs);
  EXPECT_EQ(copied_offs[5], 4242);
  EXPECT_EQ(copied_offs[6], -1);
  // The copy below takes the size of the device table, so the vector needs room for all of its
  // records.
  std::vector<NvmeQueuePair> qps(kNvmeQueuePairRecords);
  hw_test::read_symbol_into(nvme_qps, qps.data(), sizeof nvme_qps);
  EXPECT_EQ(qps[2591].qid, 128);
  EXPECT_EQ(qps[0].sq_paddr, ~std::uint64_t{0});  // the table's initial fill
  EXPECT_EQ(read_symbol(bar1_page_nr), 0u);
  EXPECT_EQ(read_symbol(bar1_paddr_tbl), 0u);
  EXPECT_EQ(read_symbol(control_page_module_log).init_tables_runs, runs + 1);
  gpu_free_tables();
}

// An error an earlier call left as the thread's last error is not the upload's.
TEST_F(GpuModuleHostTest, UploadIsNotFailedByAnEarlierCallsError) {
  // The simulated machine has no device 7, so this call fails and leaves its error behind for the
  // upload to find.
  ASSERT_NE(plat::cudaSetDevice(7), plat::cudaSuccess);
  ASSERT_EQ(gpu_upload_tables(DRAVO_DMA_Pool{}, AddrOffsTable{}, Bar1Record{}), 0);
  gpu_free_tables();
}

TEST_F(GpuModuleHostTest, UploadNamesTheTableItCouldNotCopy) {
  struct Case {
    // Position of the failing copy among the upload's cudaMemcpyToSymbol calls. The numbers follow
    // the order of the copies, so moving a table in the upload means renumbering here.
    unsigned nth;
    const char* text;
  };
  const Case cases[] = {
      {1, "Unable to copy DRAVO_DMA_Pool to device memory"},
      {2, "Unable to copy dmapool_paddr to device memory"},
      {3, "Unable to copy nvme_qps to device memory"},
      {4, "Unable to copy kern_apddr_tbls to device memory"},
      {5, "Unable to copy gpu_apddr_tbls to device memory"},
      {6, "Unable to copy bar1_paddr to device memory"},
      {9, "Unable to copy bar1_paddr_tbl to device memory"},
      {11, "Unable to copy bar1_pdp2p to device memory"},
  };
  AddrOffsTable offs;
  offs.fill(-1);
  for (const Case& c : cases) {
    hw_test::LogCapture log;
    ASSERT_EQ(sim::gpu().fail_call("cudaMemcpyToSymbol", c.nth, plat::cudaErrorInvalidValue), 0);
    EXPECT_EQ(gpu_upload_tables(DRAVO_DMA_Pool{}, offs, Bar1Record{}), -5) << c.nth;
    EXPECT_TRUE(log.has(std::string("error ") + c.text)) << c.nth;
  }
}

TEST_F(GpuModuleHostTest, FetchesAndClearsTheEventList) {
  const std::uint64_t events[3] = {0x0100'0000'0000'0010, 0x0200'0000'0000'0020, 42};
  const std::uint32_t three = 3;
  // The kernels' side is played here: the entries are put in the list, then the count that makes
  // them visible to the fetch.
  write_symbol(cc_event_list, events, sizeof events);
  write_symbol(cc_event_nr, &three, sizeof three);
  std::uint32_t count = 0;
  const std::uint64_t* list = nullptr;
  ASSERT_EQ(fetch_event_list(*gpu_, count, list), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::memcmp(list, events, sizeof events), 0);

  ASSERT_EQ(clear_event_list(*gpu_, count), 0);
  EXPECT_EQ(read_symbol(cc_event_nr), 0u);
  // Starts at 1 so that zeros can only come from the device. The OR below is 0 only if all three
  // entries were cleared.
  std::uint64_t cleared[3] = {1, 1, 1};
  hw_test::read_symbol_into(cc_event_list, cleared, sizeof cleared);
  EXPECT_EQ(cleared[0] | cleared[1] | cleared[2], 0u);
  EXPECT_EQ(fetch_event_list(*gpu_, count, list), -5);  // none: no log line
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(log_.starting_with("error ").empty());
}

TEST_F(GpuModuleHostTest, EventCountAboveTheListIsRefused) {
  const std::uint32_t too_many = 8193;
  write_symbol(cc_event_nr, &too_many, sizeof too_many);
  // A count other than 0 shows that the refused fetch resets it, so a caller cannot walk a list it
  // did not get.
  std::uint32_t count = 7;
  const std::uint64_t* list = nullptr;
  EXPECT_EQ(fetch_event_list(*gpu_, count, list), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log_.has("error Reported invalid event number: 8193"));
  EXPECT_EQ(clear_event_list(*gpu_, 8193), -22);
  EXPECT_TRUE(log_.has("error Invalid event number: 8193"));
  EXPECT_EQ(read_symbol(cc_event_nr), 8193u);  // the refused clear touched nothing
  // The count is the first thing fetched, so this failure ends the call before any event is
  // copied. The result is again -5, and only the log tells the three reasons apart.
  ASSERT_EQ(sim::gpu().fail_call("cudaMemcpyAsync", 1, plat::cudaErrorIllegalAddress), 0);
  EXPECT_EQ(fetch_event_list(*gpu_, count, list), -5);
  EXPECT_EQ(log_.starting_with("error Failed to copy cc_event_nr, ").size(), 1u);
}

// Writes a printf record at `offset` of the module's buffer: one 32-bit argument.
void put_printf_record(std::uint64_t buffer, std::uint32_t offset, const char* format,
                       std::int32_t value) {
  // Bytes 0 to 7 hold the four header words, 8 to 11 the size of the argument, 16 to 19 its value,
  // and the text starts at 24. With its terminator the format may therefore take at most 256 - 24
  // = 232 bytes.
  std::uint8_t record[256] = {};
  const std::uint16_t header[4] = {0xC811, 16, 0, 0};
  std::memcpy(record, header, sizeof header);
  const std::uint32_t size = 4;
  std::memcpy(record + 8, &size, 4);
  std::memcpy(record + 16, &value, 4);
  std::memcpy(record + 24, format, std::strlen(format) + 1);
  ASSERT_EQ(plat::cudaMemcpy(reinterpret_cast<void*>(buffer + offset), record, sizeof record,
                             plat::cudaMemcpyHostToDevice),
            plat::cudaSuccess);
}

TEST_F(GpuModuleHostTest, DumpLogsWhatTheModulePrintedSinceTheLastDump) {
  // Without a buffer the dump only logs an error, so it may be called before gpu_printf_init.
  dump_gpu_printf();
  EXPECT_TRUE(log_.has("error Failed to get assert info, 52"));

  ASSERT_EQ(gpu_printf_init(), 0);
  const std::uint64_t buffer = read_symbol(globalPrintfBuffer);
  ASSERT_NE(buffer, 0u);
  // The write position starts at the beginning of the buffer, which means that nothing has been
  // printed.
  EXPECT_EQ(read_symbol(printfBufferPtr), buffer);
  EXPECT_EQ(read_symbol(printfBufferLength), kGpuPrintfBufferBytes);
  dump_gpu_printf();  // nothing written yet
  put_printf_record(buffer, 0, "assert in warp %d", 3);
  put_printf_record(buffer, 256, "row %d lost", 9);
  // Two records of 256 bytes end at 512. Moving the write position past them is what makes them
  // visible to the dump.
  const std::uint64_t position = buffer + 512;
  write_symbol(printfBufferPtr, &position, sizeof position);
  dump_gpu_printf();
  put_printf_record(buffer, 512, "later %d", 1);
  // The third record runs from 512 to 768, and this dump has to begin where the previous one
  // stopped.
  const std::uint64_t later = buffer + 768;
  write_symbol(printfBufferPtr, &later, sizeof later);
  dump_gpu_printf();
  // A count of 1 after three dumps shows that records already logged are not logged again.
  EXPECT_EQ(log_.count("error assert in warp 3"), 1);
  EXPECT_EQ(log_.count("error row 9 lost"), 1);
  EXPECT_EQ(log_.count("error later 1"), 1);
  gpu_printf_free();
}

TEST_F(GpuModuleHostTest, DiagDumpCopiesThePools) {
  const std::uint32_t used = 17;
  write_symbol(raid_pool_used, &used, sizeof used);
  const std::uint8_t cmd_tail = 0xC3;
  // Only the last byte of each pool is marked, so a copy that stops short is noticed.
  write_symbol(raid_cmd_pool, &cmd_tail, 1, 0x404000 - 1);
  const std::uint8_t job_tail = 0x5A;
  write_symbol(pjob_pool, &job_tail, 1, 136314904 - 1);
  // The report is far too large for the stack. The memory comes from calloc, so the deleter has to
  // be free.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> report(
      static_cast<std::uint8_t*>(std::calloc(kGpuDiagBytes, 1)), &std::free);
  ASSERT_EQ(gpu_diag_dump(report.get()), 0);
  std::uint32_t copied_used = 0;
  std::memcpy(&copied_used, report.get(), 4);
  EXPECT_EQ(copied_used, 17u);
  // The command pool starts at byte 8 of the report, after the count, and its last byte is
  // 0x404000 - 1 further on. The job pool ends with the report itself.
  EXPECT_EQ(report.get()[8 + 0x404000 - 1], 0xC3);
  EXPECT_EQ(report.get()[kGpuDiagBytes - 1], 0x5A);

  // The first copy fetches the count and the second the command pool, so the failure must be
  // reported under that pool's name.
  ASSERT_EQ(sim::gpu().fail_call("cudaMemcpyFromSymbolAsync", 2, plat::cudaErrorInvalidValue), 0);
  EXPECT_EQ(gpu_diag_dump(report.get()), -1);
  EXPECT_TRUE(log_.has("error Failed to copy RCMD pool, 1"));
}

}  // namespace
