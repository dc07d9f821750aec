// Two processes on one machine: the state and the images are shared.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "machine_fixture.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/win32_storage_ioctl.h"
#include "setupapi_helpers.h"

namespace sim::testing {
namespace {

using namespace plat;

class TwoProcesses : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    const auto file = root_ / "machine.yaml";
    std::ofstream(file) << kTestMachine;
    ::setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DRAVO_SIM_MACHINE"); }

  // Runs the peer; its exit status and standard output.
  static std::pair<int, std::string> peer(const std::string& args) {
    FILE* p = ::popen((std::string(SIM_PEER) + " " + args).c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? ::pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  static std::string quoted(const std::string& s) { return "'" + s + "'"; }
};

TEST_F(TwoProcesses, SecondProcessSeesTheSameDisksAndData) {
  const std::string scsi = machine().disk("scsi0")->interface_path();
  auto [rc, out] = peer("write " + quoted(scsi) + " 8192 c3");
  ASSERT_EQ(rc, 0);
  HANDLE h = open_rw(scsi);
  std::vector<std::uint8_t> block(4096);
  LONG high = 0;
  SetFilePointer(h, 8192, &high, FILE_BEGIN);
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(h, block.data(), 4096, &done, nullptr));
  EXPECT_EQ(block[0], 0xC3);
  block.assign(4096, 0x7E);
  SetFilePointer(h, 0, &high, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(h, block.data(), 4096, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(peer("read " + quoted(scsi) + " 0").second, "7e\n");

  std::string mine;
  for (const std::string& p : disk_paths()) mine += p + "\n";
  EXPECT_EQ(peer("disks").second, mine);
  ASSERT_EQ(peer("owner nvme0 dravo").first, 0);
  EXPECT_EQ(machine().owner("nvme0"), ControllerOwner::Dravo);
  EXPECT_EQ(disk_paths().size(), 2u);
  EXPECT_EQ(peer("disks").second.find(machine().disk("nvme0")->interface_path()), std::string::npos);
}

TEST_F(TwoProcesses, ConcurrentStateChangesAreNotLost) {
  FILE* a = ::popen((std::string(SIM_PEER) + " toggle scsi0 read_only 301").c_str(), "r");
  FILE* b = ::popen((std::string(SIM_PEER) + " toggle boot offline 301").c_str(), "r");
  for (int i = 1; i <= 300; ++i)
    ASSERT_EQ(machine().set_disk_cache("scsi0", true, i % 2 == 0), 0);
  ASSERT_EQ(::pclose(a), 0);
  ASSERT_EQ(::pclose(b), 0);
  EXPECT_TRUE(machine().disk_state("scsi0").read_only);
  EXPECT_TRUE(machine().disk_state("boot").offline);
  EXPECT_TRUE(machine().disk_state("scsi0").write_cache);
}

// An armed process that dies is a power cut: its unflushed write is lost when
// the power is cut, by the tool or at the next process's start; one that
// exits normally loses nothing.
TEST_F(TwoProcesses, ArmedProcessThatDiesLosesItsUnflushedWrites) {
  const std::string scsi = machine().disk("scsi0")->interface_path();
  ::setenv("DRAVO_SIM_POWER_CUT", "lose-all", 1);
  EXPECT_EQ(peer("write " + quoted(scsi) + " 8192 c3 die").first, 128 + SIGKILL);  // through the shell
  PowerCutResult result;
  std::string error;
  ASSERT_EQ(cut_power(root_, &result, &error), 0) << error;
  EXPECT_EQ(result.lost, 1u);
  EXPECT_EQ(peer("write " + quoted(scsi) + " 12288 c4 die").first, 128 + SIGKILL);
  EXPECT_EQ(peer("write " + quoted(scsi) + " 16384 c5").first, 0);  // its start cut the power
  ::unsetenv("DRAVO_SIM_POWER_CUT");
  EXPECT_FALSE(std::filesystem::exists(root_ / "machine" / "power-cut.journal"));
  for (const auto& [at, byte] : {std::pair{"8192", "00\n"}, {"12288", "00\n"}, {"16384", "c5\n"}})
    EXPECT_EQ(peer("read " + quoted(scsi) + " " + at).second, byte) << at;
}

// A process armed with a step log logs each call a knob can name, in order;
// armed with a crash step it dies by SIGKILL where that call would run.
TEST_F(TwoProcesses, CrashStepKillsWhereTheCallWouldRun) {
  const std::string scsi = machine().disk("scsi0")->interface_path();
  const std::filesystem::path log = root_ / "steps.log";
  ::setenv("DRAVO_SIM_STEP_LOG", log.c_str(), 1);
  EXPECT_EQ(peer("write " + quoted(scsi) + " 8192 c3").first, 0);
  ::setenv("DRAVO_SIM_CRASH_STEP", "2", 1);
  EXPECT_EQ(peer("write " + quoted(scsi) + " 12288 c4").first, 128 + SIGKILL);
  ::unsetenv("DRAVO_SIM_CRASH_STEP");
  ::unsetenv("DRAVO_SIM_STEP_LOG");
  std::ifstream in(log);
  std::stringstream steps;
  steps << in.rdbuf();
  EXPECT_EQ(steps.str(), "1 CreateFile\n2 WriteFile\n1 CreateFile\n2 WriteFile\n");
  EXPECT_EQ(peer("read " + quoted(scsi) + " 8192").second, "c3\n");
  EXPECT_EQ(peer("read " + quoted(scsi) + " 12288").second, "00\n");  // never written
}

}  // namespace
}  // namespace sim::testing
