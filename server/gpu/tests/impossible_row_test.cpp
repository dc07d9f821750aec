// A row job that reaches its parity step with more members lost than the parity
// covers: the planners never let one through, so this is an internal fault. It
// must fail the job and raise the GPU error rather than finish over wrong data.
#include <gtest/gtest.h>

#include "platform/sim/gpu/emulated_device.h"
#include "server/gpu/raid_engine.h"

namespace {

struct ImpossibleCase {
  const char* name;
  RaidMode mode;
  int members;
  JobKind kind;
  std::uint32_t missing;  // member bits
};

class ImpossibleRow : public ::testing::TestWithParam<ImpossibleCase> {
 protected:
  // The module's globals as an earlier launch in this process may have left
  // them: this page, and no printf ring (the record is not what is tested).
  void SetUp() override {
    saved_page_ = ipc_page_gpu;
    saved_printf_ = globalPrintfBuffer;
    ipc_page_gpu = sim::emu::host_to_device(&page_);
    globalPrintfBuffer = 0;
  }
  void TearDown() override {
    ipc_page_gpu = saved_page_;
    globalPrintfBuffer = saved_printf_;
  }

  IPCPage page_{};
  std::uint64_t saved_page_ = 0;
  std::uint64_t saved_printf_ = 0;
};

TEST_P(ImpossibleRow, FailsTheJobAndRaisesTheGpuError) {
  const ImpossibleCase& c = GetParam();
  SlotRun slot{};
  slot.geometry = {static_cast<std::uint16_t>(c.mode), static_cast<std::uint16_t>(c.members), 1024};
  ParityJob job{};
  job.kind = c.kind;
  job.state = kJobCompute;
  job.col_count = static_cast<std::uint8_t>(raid_data_columns(slot.geometry));
  job.missing = c.missing;
  job.status = kStatusSuccess;
  job_compute(job, slot);
  job_computed(job, slot, 0, 0);
  EXPECT_EQ(job.state, kJobDone);
  EXPECT_EQ(job.status, kStatusInternalError);
  EXPECT_EQ(page_.gpu_error, kGpuErrorRowBeyondParity);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ImpossibleRow,
    ::testing::Values(ImpossibleCase{"raid5_read_two_lost", kRaid5, 4, kJobReconstructRead, 0b0011},
                      ImpossibleCase{"raid6_read_three_lost", kRaid6, 5, kJobReconstructRead, 0b0111},
                      ImpossibleCase{"raid6_rebuild_three_lost", kRaid6, 6, kJobRebuildRow, 0b1011},
                      ImpossibleCase{"raid5_check_two_lost", kRaid5, 4, kJobParityCheck, 0b0101},
                      ImpossibleCase{"raid6_check_three_lost", kRaid6, 5, kJobParityCheck, 0b1101}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
