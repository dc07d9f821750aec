// The worker's checks through DravoService with the real GPU module: a member
// failed by its writes is replaced from a spare and rebuilt; a busy service
// lock delays the checks, and past the worker's budget the diagnostic report.
#include <algorithm>
#include <memory>
#include <thread>

#include "server/core/tests/service_thread_machine.h"
#include "server/base/state_names.h"
#include "server/gpu/abi/drive_instance_state.h"

namespace core_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNvmeInternalError = 0x06;
constexpr std::size_t kChunk = 256 * kBlock;

class WorkerTest : public ServiceMachineTest {
 protected:
  void start_raid5() {
    store_raid5();
    start_service();
    path_ = vd_path();
    ASSERT_NE(path_, "N/A");
    blocks_ = group()->find_vd(0)->block_count();
  }

  // Fills the VD (whole chunks) with a pattern that the shadow keeps.
  void fill(std::uint8_t seed) {
    shadow_.clear();
    for (std::uint64_t block = 0; block + kChunk / kBlock <= blocks_; block += kChunk / kBlock) {
      auto data = pattern(kChunk, static_cast<std::uint8_t>(seed + block));
      ASSERT_EQ(disk_io(path_, block, data, false), 0);
      shadow_.insert(shadow_.end(), data.begin(), data.end());
    }
  }

  bool reads_back() {
    std::vector<std::uint8_t> whole(shadow_.size());
    return disk_io(path_, 0, whole, true) == 0 && whole == shadow_;
  }

  std::string path_;
  std::uint64_t blocks_ = 0;
  std::vector<std::uint8_t> shadow_;
};

TEST_F(WorkerTest, MemberFailedByItsWritesIsReplacedFromASpareAndRebuilt) {
  start_raid5();
  ServiceTestAccess::make_global_spare(*service_, pd_guid(4));
  fill(1);
  auto failing = drive(1);
  const int failing_slot = locked([&] { return failing->pd_slot(); });

  machine().controller("nvme1")->faults().fail_nth("io:01", 1, kNvmeInternalError, 1u << 30);
  fill(2);  // the group serves on without the member
  EXPECT_TRUE(reads_back());
  ASSERT_TRUE(eventually([&] { return log_.has("DG0: replace failed PD1 with PD4"); }, 60s));
  // The swap follows the log line in the same pass, which the lock waits for.
  EXPECT_EQ(locked([&] { return failing->dg_id(); }), -1);  // out of the group
  EXPECT_EQ(locked([&] { return failing->state(); }), dvapi::PDS_UNCONFIGURED_BAD);
  EXPECT_EQ(log_.count("warning DG0/PD1(Inst:" + std::to_string(failing_slot) +
                       ") failed reported by GPU"),
            1);

  auto spare = drive(4);
  ASSERT_TRUE(eventually([&] { return log_.has("debug PD4: rebuild "); }, 60s));
  // Online only at the end of the pass that also stored the records.
  ASSERT_TRUE(eventually([&] { return locked([&] { return spare->state(); }) == dvapi::PDS_ONLINE; }, 300s));
  EXPECT_EQ(locked([&] { return spare->rebuild_pos(); }), -1);
  EXPECT_EQ(locked([&] { return spare->dg_id(); }), 0);
  EXPECT_EQ(locked([dg = group()] { return dg->state(); }), dvapi::DGS_OPTIMAL);
  EXPECT_TRUE(reads_back());

  const dvapi::DravoConfig saved = stored_config();
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(1), pd_guid(4));
  EXPECT_EQ(saved.pd_map_v3().at(4).dg_id(), 0);
  EXPECT_EQ(saved.pd_map_v3().at(4).rebuild_pos(), -1);

  // The group comes back from the saved record with every block.
  machine().controller("nvme1")->faults().clear();
  failing.reset();  // the drives hold the GPU objects, which a restart sets up anew
  spare.reset();
  stop_service();
  start_service();
  path_ = vd_path();
  EXPECT_TRUE(reads_back());
  EXPECT_EQ(locked([pd = drive(4)] { return pd->state(); }), dvapi::PDS_ONLINE);
}

// The worker's budget for a busy service lock: within it the checks are
// skipped and the report step still runs while the lock is held; past it the
// pass waits for the lock, so the report comes only after the checks.
struct LockBudget {
  std::chrono::milliseconds budget;
  bool report_while_held;
};

void PrintTo(const LockBudget& c, std::ostream* os) { *os << c.budget.count() << " ms"; }

class BusyServiceLock : public WorkerTest, public ::testing::WithParamInterface<LockBudget> {};

INSTANTIATE_TEST_SUITE_P(LongAndShort, BusyServiceLock,
                         ::testing::Values(LockBudget{600s, true}, LockBudget{0ms, false}),
                         [](const auto& info) { return info.param.report_while_held ? "Long" : "Short"; });

// A drive's failed flush under the held lock is the sign that the locked part ran.
TEST_P(BusyServiceLock, DelaysTheChecksAndPastTheBudgetTheReport) {
  start_raid5();
  ServiceTestAccess::set_longest_skip(*service_, GetParam().budget);
  const std::string offline_line = "Failed to internal IO to PD2; mark offline";
  const std::string report_line = "Diagnostic report created: ";
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  const auto failing = drive(2);
  std::jthread holder([&] {
    ServiceTestAccess::locked(*service_, [&] {
      sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_INTERNAL_IO", 1,
                                                         plat::ERROR_GEN_FAILURE);
      PciInternalIoRequest flush{};
      flush.type = PciInternalIoRequest::kFlush;
      EXPECT_NE(failing->internal_io(flush), 0);  // the flush the knob fails
      holding = true;
      while (!release) std::this_thread::sleep_for(10ms);
    });
  });
  // Released on every path, a failed assertion included, before the join.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> release_on_exit(
      &release, [](std::atomic<bool>* flag) { *flag = true; });
  ASSERT_TRUE(eventually([&] { return holding.load(); }, 30s));
  sim::gpu().inject_kernel_fault(31);
  ASSERT_TRUE(eventually([&] { return ipc_load(page().gpu_error) != 0; }, 60s));
  if (GetParam().report_while_held) {
    EXPECT_TRUE(eventually([&] { return log_.has(report_line); }, 60s));
  } else {
    // Three passes' time: a worker that skipped the lock would have reported
    // in the first (under load it may take longer, never the other way).
    EXPECT_FALSE(eventually([&] { return log_.has(report_line); }, 3s));
  }
  EXPECT_FALSE(log_.has(offline_line));
  release = true;
  ASSERT_TRUE(eventually([&] { return log_.has(offline_line); }, 60s));
  ASSERT_TRUE(eventually([&] { return log_.has(report_line); }, 120s));
  // The halt follows the report's line; the stop at the end must see it.
  ASSERT_TRUE(eventually([&] { return ipc_load(page().gpu_halted) != 0; }, 60s));
  const std::vector<std::string> lines = log_.lines();
  const auto line_index = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_EQ(line_index(report_line) < line_index(offline_line), GetParam().report_while_held);
}

// Steps: halt the kernels by a GPU error; report one member failed and
// another missing in their slots; after two more passes neither report was
// acted on and nothing was kicked.
TEST_F(WorkerTest, AfterAHaltTheWorkerOnlyWatches) {
  start_raid5();
  sim::gpu().inject_kernel_fault(31);
  // The halt follows the report, a 140 MB pool compressed: bounded, with room for load.
  ASSERT_TRUE(eventually([&] { return ipc_load(page().gpu_halted) != 0; }, 120s));
  const std::uint64_t wanted = ipc_load(page().wanted_version);
  ipc_store(page().pd_slot_state[drive(1)->pd_slot()], std::int32_t{kPdStateFailed});
  ipc_store(page().pd_slot_state[drive(2)->pd_slot()], std::int32_t{kPdStateMissing});
  const std::uint64_t passes = ServiceTestAccess::passes(*service_);
  ASSERT_TRUE(eventually([&] { return ServiceTestAccess::passes(*service_) >= passes + 2; }, 60s));
  EXPECT_FALSE(log_.has("failed reported by GPU"));
  EXPECT_FALSE(log_.has("missing reported by GPU"));
  EXPECT_FALSE(log_.has("kick gpu thread: GPU halted"));
  EXPECT_EQ(drive(1)->state(), dvapi::PDS_ONLINE);
  EXPECT_EQ(drive(2)->state(), dvapi::PDS_ONLINE);
  EXPECT_EQ(ipc_load(page().wanted_version), wanted);
}

}  // namespace
}  // namespace core_test
