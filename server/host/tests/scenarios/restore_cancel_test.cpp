// A `restore config` the operator cancels, or that ends before it writes,
// hands every controller to the operating system and leaves dravo.conf as
// it was: an older file there (an operator's backup) never overwrites the
// newer copies the drives carry. A copy the operator chooses although a
// newer one exists is what the next start serves. Each runs the real
// dravo_server as the service, with dravoctl and dravo-sim.
#include <filesystem>
#include <fstream>
#include <regex>

#include "server/host/tests/scenarios/config_service.h"

namespace {

namespace fs = std::filesystem;
using scenario::has;
using scenario::nqn;
using scenario::Result;

class RestoreCancel : public scenario::ConfigAtRest {
 protected:
  // RAID1 of PD0-PD1; dravo.conf as it stands then kept as the operator's
  // backup; VD0 made (the copies move past the backup); stopped.
  void BuildWithBackup() {
    Ctl({"create", "pd", "-q", nqn(0), nqn(1)});
    Ctl({"create", "dg", "-q", "RAID1", "0-1"});
    backup_ = host_test::read_text(scenario::dravo_conf());
    Ctl({"create", "vd", "0"});
    reference_ = Lists();
    StopServer();
  }

  // The backup put back as dravo.conf.
  void PutBackupBack() const {
    std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << backup_;
  }

  // `restore config` with `answers` on its standard input.
  static Result Restore(const std::string& answers) {
    return host_test::run(DRAVOCTL_PROGRAM, {"restore", "config", "--daemon-port", std::to_string(Port())}, &answers);
  }

  std::string backup_;
  std::string reference_;
};

// cancelled_restore_never_lets_an_older_file_overwrite_the_copies:
//  1. RAID1 of PD0-PD1, dravo.conf kept as a backup, VD0 made; stopped.
//  2. The backup put back; `restore config` with the case's answers: it
//     moves every controller to the OS and writes nothing.
//  3. Start: the copies stand in for the older file: VD0 is there, the lists
//     are as before; a restart keeps them.
struct Answers {
  const char* name;
  const char* input;
  const char* said;  // what the restore answers
};
void PrintTo(const Answers& c, std::ostream* out) { *out << c.name; }

class CancelledRestore : public RestoreCancel, public testing::WithParamInterface<Answers> {};

TEST_P(CancelledRestore, cancelled_restore_never_lets_an_older_file_overwrite_the_copies) {
  UseNvmeDrives(2, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildWithBackup());
  PutBackupBack();
  const Result restore = Restore(GetParam().input);
  EXPECT_TRUE(has(restore.output, GetParam().said)) << restore.output;
  EXPECT_EQ(host_test::read_text(scenario::dravo_conf()), backup_);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference_);
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference_);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledRestore,
                         testing::Values(Answers{"answered_no", "0\nN\n", "operation canceled"},
                                         // The input ends at the first question, as a killed terminal leaves it.
                                         Answers{"input_ended", "", "Invalid selection"}),
                         [](const auto& info) { return std::string(info.param.name); });

// chosen_older_copy_is_what_the_start_serves:
//  1. RAID1 of PD0-PD1, VD0; PD1's copy kept aside; VD1 made; stopped.
//  2. PD1's older copy (no VD1) put back, dravo.conf deleted; `restore
//     config`, the operator chooses that copy and confirms.
//  3. Start: the chosen record stands (no VD1), and stays after a restart.
TEST_F(RestoreCancel, chosen_older_copy_is_what_the_start_serves) {
  UseNvmeDrives(2, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0), nqn(1)});
  Ctl({"create", "dg", "-q", "RAID1", "0-1"});
  Ctl({"create", "vd", "0", "50M"});
  const std::string chosen = Lists();
  StopServer();
  const std::string older = scenario::read_image(root_, 1, scenario::full_area(root_, 1), scenario::kBothSlotsBytes);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "vd", "0"});
  StopServer();
  scenario::write_image(root_, 1, scenario::full_area(root_, 1), older);
  ASSERT_TRUE(fs::remove(scenario::dravo_conf()));

  // The listing tells which line is the older copy.
  const Result listed = Restore("");
  std::smatch line;
  std::string lowest;
  std::uint64_t lowest_epoch = ~0ull;
  for (auto it = listed.output.cbegin();
       std::regex_search(it, listed.output.cend(), line, std::regex(R"((\d+): Device [^\n]*, Epoch (\d+),)"));
       it = line.suffix().first)
    if (std::stoull(line[2]) < lowest_epoch) {
      lowest = line[1];
      lowest_epoch = std::stoull(line[2]);
    }
  ASSERT_FALSE(lowest.empty()) << listed.output;
  const Result restored = Restore(lowest + "\ny\n");
  EXPECT_TRUE(has(restored.output, "Restore config dravo.conf successfully.")) << restored.output;

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), chosen);
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), chosen);
}

}  // namespace
