// The diagnostic report after a GPU error, through the worker.
#include <filesystem>
#include <regex>

#include "platform/cuda_runtime.h"
#include "platform/paths.h"
#include "server/core/tests/gunzip.h"
#include "server/core/tests/service_thread_machine.h"
#include "server/base/state_names.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/gpu/gpu_diag.h"

namespace core_test {
namespace {

using namespace std::chrono_literals;

// Each test starts the service on a RAID5 group, injects a kernel fault and then examines the log
// and the log folder for the outcome of the report attempt.
class DiagReportTest : public ServiceMachineTest {
 protected:
  // `before_fault` runs with the service up, just before the fault.
  void halt_kernels(const std::function<void()>& before_fault = [] {}) {
    store_raid5();
    start_service();
    before_fault();
    sim::gpu().inject_kernel_fault(55);
    // The tests read the log and the folder without waiting further, so they rely on the report
    // attempt being over once gpu_halted is set.
    ASSERT_TRUE(eventually([&] { return ipc_load(page().gpu_halted) != 0; }, 60s));
  }
  std::filesystem::path log_dir() const { return plat::host_path(get_log_dir()); }
  std::size_t reports() const {
    std::size_t count = 0;
    // The comparison adds 0 or 1 per entry. The iterator throws when the folder does not exist, so
    // this cannot be called after the folder was removed.
    for (const auto& entry : std::filesystem::directory_iterator(log_dir()))
      count += entry.path().filename().string().starts_with("diagReport-");
    return count;
  }
};

TEST_F(DiagReportTest, InjectedFaultsReportDecodesToThePools) {
  halt_kernels();
  ASSERT_EQ(reports(), 1u);
  const auto created = log_.starting_with("info Diagnostic report created: ");
  ASSERT_EQ(created.size(), 1u);
  const std::string path = created[0].substr(std::string("info Diagnostic report created: ").size());
  EXPECT_TRUE(std::regex_search(path, std::regex(R"(\\diagReport-\d{8}-\d{6}$)"))) << path;
  EXPECT_TRUE(log_.has("error GPU assertion occured"));

  std::string content;
  ASSERT_EQ(read_whole_file(path, content, false), 0);
  ASSERT_GT(content.size(), 8u);
  std::uint64_t seed = 0;
  // The first eight bytes hold the seed, lowest byte first, so the loop runs from byte 7 down:
  // bytes 02 01 followed by zeros give 0x0102.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | static_cast<unsigned char>(content[i]);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(seed, now);
  // The seed is the creation time in seconds, accepted when it is less than 120 seconds old and
  // not in the future.
  EXPECT_GT(seed + 120, now);
  std::string stream = content.substr(8);
  // Scrambling again with the same seed restores the gzip stream. The seed bytes are stored plain
  // and must stay out of it.
  xorshift_scramble(stream.data(), stream.size(), seed);
  const std::string dump = gunzip(stream, kGpuDiagBytes);
  ASSERT_EQ(dump.size(), kGpuDiagBytes);
  const auto pool_used = hw_test::read_symbol(raid_pool_used);
  std::uint32_t word[2];
  std::memcpy(word, dump.data(), sizeof word);
  EXPECT_EQ(word[0], pool_used);
  EXPECT_EQ(word[1], 0u);
}

TEST_F(DiagReportTest, FailedCopyLeavesNoFileAndStillHalts) {
  // The printf dump before it reads one symbol at most: the second use is the report's.
  halt_kernels([] {
    // Armed only once the service is up, so that symbol copies made during start-up cannot use up
    // the count.
    ASSERT_EQ(sim::gpu().fail_call("cudaMemcpyFromSymbolAsync", 2, plat::cudaErrorInvalidValue), 0);
  });
  EXPECT_EQ(log_.starting_with("error Failed to get diag report").size(), 1u);
  EXPECT_FALSE(log_.has("Diagnostic report created"));
  EXPECT_EQ(reports(), 0u);
  EXPECT_FALSE(service_->CanStop());
}

TEST_F(DiagReportTest, UnwritableFolderLeavesNoFileAndStillHalts) {
  // With the folder gone before the start, opening the report file fails; the last check also
  // shows that nothing recreates the folder.
  std::filesystem::remove_all(log_dir());
  halt_kernels();
  EXPECT_EQ(log_.starting_with("error Failed to open ").size(), 1u);
  EXPECT_FALSE(log_.has("Diagnostic report created"));
  EXPECT_FALSE(std::filesystem::exists(log_dir()));
}

}  // namespace
}  // namespace core_test
