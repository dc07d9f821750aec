// The configuration survives what an operator's machine does to it: failed
// writes, crashes, a damaged or missing dravo.conf, an upgrade, a crash while
// degraded. Each scenario runs the real dravo_server, dravoctl and dravo-sim.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scenario::nqn;
using scenario::Result;
using scenario::kIoDeviceError;
using scenario::has;

class ConfigNeverLost : public scenario::GroupScenario {
 protected:
  // RAID5 DG of PD0-PD2 with one VD; the lists as JSON taken as the reference.
  int BuildGroup() {
    const int dg = CreateGroupWithVd("RAID5", 0, 3);
    reference_ = Lists();
    return dg;
  }

  static std::string Lists() {
    std::string text;
    for (const char* noun : {"pd", "dg", "vd"}) text += Ctl({"list", noun, "--format", "json"});
    return text;
  }

  static std::string ControllerOwners() { return Hands({"list"}); }

  // A start on a missing dravo.conf told of the copies on drives [0, drives)
  // and left their controllers with the storage driver.
  static void ExpectCopiesKeptOn(int drives) {
    EXPECT_TRUE(has(host_test::server_log(), "Found configuration copies on " + std::to_string(drives) +
                                                 " drives; run dravoctl restore config"))
        << host_test::server_log();
    const std::string owners = ControllerOwners();
    for (int drive = 0; drive < drives; ++drive)
      EXPECT_TRUE(has(owners, "nqn=" + nqn(drive) + " owner=dravo")) << owners;
  }

  // RAID5 DG of PD0-PD2 with one VD, the members made with a restricted size
  // (each keeps its metadata area behind 128 MiB, not behind its data), and
  // with `free_drive` PD3 without one; the lists taken as the reference.
  void BuildRestrictedGroup(bool free_drive) {
    Ctl({"create", "pd", "-q", "--size", "128MiB", nqn(0), nqn(1), nqn(2)});
    if (free_drive) Ctl({"create", "pd", "-q", nqn(3)});
    const std::string created = Ctl({"create", "dg", "-q", "RAID5", "0-2"});
    const std::size_t at = created.find("DG");
    ASSERT_NE(at, std::string::npos) << created;
    Ctl({"create", "vd", std::to_string(std::stoi(created.substr(at + 2)))});
    reference_ = Lists();
  }

  std::string reference_;
};

// failed_copy_write_keeps_a_whole_copy:
//  1. PD0 of nvme0 (a drive that gets configuration copies).
//  2. `dravo-sim fail IOCTL_PCI_INTERNAL_IO 2`: the second internal write of
//     the next save fails on the drive.
//  3. A change (PD0 locating) is saved; the server is killed (-9).
//  4. The drive still holds a whole copy, and `restore config` lists it.
TEST_F(ConfigNeverLost, failed_copy_write_keeps_a_whole_copy) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0)});
  Hands({"fail", "IOCTL_PCI_INTERNAL_IO", "2", kIoDeviceError});
  Ctl({"edit", "pd", "0", "locating", "start"});
  server_.reset();  // SIGKILL

  EXPECT_TRUE(scenario::read_drive_copies(root_, 0).any_whole());
  const Result restore = Dravoctl({"restore", "config", "--auto"});
  EXPECT_TRUE(has(restore.output, "Found the following configs:")) << restore.output;
}

// A save that does not reach dravo.conf is answered and undone:
//  1. PD0-PD2; the file's save made to fail as the case says.
//  2. `create dg RAID5 0-2` answers 13 "Failed to save configuration";
//     dravo.conf keeps its bytes, no DG is listed and the PDs are as before.
//  3. The temporary's name freed, the worker saves again on its own (an
//     armed knob fails every save until the kill).
//  4. A kill and a start: still no DG, and the drives are as before.
struct SaveFault {
  const char* name;
  std::vector<std::string> knob;  // dravo-sim's words arming it; none: a folder takes the temporary's name
};
void PrintTo(const SaveFault& fault, std::ostream* out) { *out << fault.name; }

class FailedSave : public ConfigNeverLost, public testing::WithParamInterface<SaveFault> {};

TEST_P(FailedSave, is_answered_13_and_undone) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0), nqn(1), nqn(2)});
  const std::string pds = Ctl({"list", "pd", "--format", "json"});
  const std::string saved = host_test::read_text(scenario::dravo_conf());
  const std::vector<std::string>& knob = GetParam().knob;
  if (knob.empty())
    scenario::block_dravo_conf();
  else
    Hands(knob);

  const Result created = Dravoctl({"create", "dg", "RAID5", "0-2"});
  EXPECT_EQ(created.code, 13) << created.output;
  EXPECT_TRUE(has(created.output, "Failed to save configuration")) << created.output;
  EXPECT_TRUE(host_test::read_text(scenario::dravo_conf()) == saved) << "dravo.conf was replaced";
  EXPECT_FALSE(has(Ctl({"list", "dg"}), "RAID5"));
  EXPECT_EQ(Ctl({"list", "pd", "--format", "json"}), pds);

  if (knob.empty()) {
    EXPECT_TRUE(scenario::unblock_dravo_conf_and_await_save());
  }
  server_.reset();  // SIGKILL
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_FALSE(has(Ctl({"list", "dg"}), "RAID5"));
  EXPECT_EQ(Ctl({"list", "pd", "--format", "json"}), pds);
}

// Every host-file write or flush from the arming fails, the server's stdout
// log's too, so the knob's first use need not be the save's.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedSave,
    testing::Values(SaveFault{"temporary_name_taken", {}},
                    SaveFault{"flush_fails", {"fail", "file:FlushFileBuffers", "1", kIoDeviceError, "1000000"}},
                    // A full disk: each write takes 3 bytes and answers success.
                    SaveFault{"short_write", {"fail", "file:ShortWrite", "1", "3", "1000000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that parses but disagrees with itself, or is older than the
// drives' whole copies, is set aside at start:
//  1. DG of PD0-PD2 with a VD; stopped.
//  2. dravo.conf damaged as the case says.
//  3. Start: an error names the file and the copy, dravo.conf.bad holds the
//     damaged bytes, and the lists are the reference.
struct Damage {
  const char* name;
  void (*apply)(dvapi::DravoConfig&);
};
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedConfFile : public ConfigNeverLost, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedConfFile, is_replaced_by_the_newest_whole_copy) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  BuildGroup();
  StopServer();

  std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
  ASSERT_TRUE(record);
  GetParam().apply(*record);
  scenario::write_dravo_conf(*record);
  const std::string damaged = host_test::read_text(scenario::dravo_conf());

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference_);
  EXPECT_EQ(host_test::read_text(scenario::dravo_conf().string() + ".bad"), damaged);
  EXPECT_TRUE(has(host_test::server_log(), scenario::dravo_conf().filename().string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedConfFile,
    testing::Values(
        // One bit of a member's group id flipped: it names no group.
        Damage{"member_names_no_group", [](dvapi::DravoConfig& c) { (*c.mutable_pd_map_v3())[0].set_dg_id(4); }},
        // The group's key flipped: the map entry and the record disagree.
        Damage{"group_key_flipped",
               [](dvapi::DravoConfig& c) {
                 auto& groups = *c.mutable_dg_map();
                 dvapi::DriveGroupConfig group = groups.begin()->second;
                 groups.clear();
                 groups[group.dg_id() ^ 8] = group;
               }},
        // A file older than the copies, as an interrupted restore of an old backup leaves it.
        Damage{"older_than_the_copies",
               [](dvapi::DravoConfig& c) {
                 c.set_config_epoch(1);
                 c.clear_dg_map();
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// missing_conf_with_copies_is_no_first_start:
//  1. DG of PD0-PD2 with a VD; stopped; dravo.conf deleted.
//  2. Start: the error tells of the copies and of `dravoctl restore config`;
//     the drives' controllers stay with the storage driver.
//  3. Stopped, `restore config --auto`, start: the lists are the reference,
//     and the restored file stands.
TEST_F(ConfigNeverLost, missing_conf_with_copies_is_no_first_start) {
  UseNvmeDrives(4, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  BuildGroup();
  StopServer();
  ASSERT_TRUE(fs::remove(scenario::dravo_conf()));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectCopiesKeptOn(3);
  const std::string owners = ControllerOwners();
  EXPECT_TRUE(has(owners, "nqn=" + nqn(3) + " owner=inbox")) << owners;
  StopServer();

  const Result restored = Dravoctl({"restore", "config", "--auto"});
  ASSERT_EQ(restored.code, 0) << restored.output;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference_);
  EXPECT_FALSE(fs::exists(scenario::dravo_conf().string() + ".bad")) << "the restored file is the copy";
}

// Drives with a restricted size are read where they keep their copies:
//  1. The restricted group of PD0-PD2 (and PD3 for the missing file); stopped.
//  2. dravo.conf older than the copies (its own drive entries give the
//     restricted sizes); or deleted (PD3's copy gives them).
//  3. Start: the older file gives way to the members' copies; the missing
//     file's copies are counted on all four drives, whose controllers stay
//     with the storage driver.
TEST_F(ConfigNeverLost, older_file_gives_way_to_restricted_members_copies) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildRestrictedGroup(false));
  StopServer();
  std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
  ASSERT_TRUE(record);
  record->set_config_epoch(1);
  record->clear_dg_map();
  scenario::write_dravo_conf(*record);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference_);
  EXPECT_TRUE(fs::exists(scenario::dravo_conf().string() + ".bad"));
}

TEST_F(ConfigNeverLost, missing_file_counts_restricted_members_copies) {
  UseNvmeDrives(4, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildRestrictedGroup(true));
  StopServer();
  ASSERT_TRUE(fs::remove(scenario::dravo_conf()));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectCopiesKeptOn(4);
}

// upgrade_keeps_the_file_it_replaced:
//  1. PD0 made; stopped; dravo.conf and the drive's copies rewritten as
//     layout 3, as an earlier server left them.
//  2. Start: dravo.conf.v3 holds the layout-3 bytes, the file is not set
//     aside as damaged, dravo.conf and the drive's copy are layout 4, and
//     PD0 is kept.
TEST_F(ConfigNeverLost, upgrade_keeps_the_file_it_replaced) {
  UseNvmeDrives(1, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0)});
  const std::string pds = Ctl({"list", "pd", "--format", "json"});
  StopServer();
  std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
  ASSERT_TRUE(record);
  ASSERT_TRUE(scenario::read_drive_copies(root_, 0).any_whole());
  record->set_config_ver(3);
  scenario::write_dravo_conf(*record);
  scenario::rewrite_drive_copies(root_, 0, [](dvapi::DravoConfig& copy) { copy.set_config_ver(3); });
  const scenario::DriveCopies earlier = scenario::read_drive_copies(root_, 0);
  ASSERT_TRUE(earlier.newest() && earlier.newest()->config_ver() == 3u);
  const std::string layout3 = host_test::read_text(scenario::dravo_conf());

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(host_test::read_text(scenario::dravo_conf().string() + ".v3"), layout3);
  // Copies of the earlier layout do not make the file's layout number look damaged.
  EXPECT_FALSE(fs::exists(scenario::dravo_conf().string() + ".bad")) << host_test::server_log();
  const std::optional<dvapi::DravoConfig> upgraded = scenario::read_dravo_conf();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->config_ver(), 4u);
  EXPECT_EQ(Ctl({"list", "pd", "--format", "json"}), pds);
  const scenario::DriveCopies upgraded_copies = scenario::read_drive_copies(root_, 0);
  ASSERT_TRUE(upgraded_copies.newest());
  EXPECT_EQ(upgraded_copies.newest()->config_ver(), 4u);
}

// degraded_crash_says_how_to_come_back:
//  1. RAID5 DG of PD0-PD2 with a VD, OPTIMAL; nvme2 pulled: DEGRADED.
//  2. Killed (-9) and started again: FAILED (the write-hole rule), and an
//     error line and an event name the group and `marker forced_online`.
//  3. `edit dg <id> marker forced_online` brings it back.
TEST_F(ConfigNeverLost, degraded_crash_says_how_to_come_back) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = BuildGroup();
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  Hands({"unplug", "nvme2"});
  ExpectDgStateWithin(dg, "DEGRADED", 60s);
  server_.reset();  // SIGKILL

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string id = std::to_string(dg);
  EXPECT_TRUE(has(DgState(dg), "FAILED")) << DgState(dg);
  const std::regex hint("DG" + id + ".*marker forced_online");
  EXPECT_TRUE(std::regex_search(host_test::server_log(), hint)) << host_test::server_log();
  EXPECT_TRUE(has(Events(), "marker forced_online")) << Events();
  Ctl({"edit", "dg", id, "marker", "forced_online"});
  ExpectDgStateWithin(dg, "DEGRADED", 60s);
}

}  // namespace
