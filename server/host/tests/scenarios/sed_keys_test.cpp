// SED keys at the start and at a drive's arrival: a key for a drive without a
// security subsystem is ignored, a refused or empty stored key is told by an
// event, and a corrected key unlocks the drive when it arrives again. Runs the real
// dravo_server, dravoctl and dravo-sim.
#include <filesystem>
#include <fstream>
#include <regex>

#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::nqn;
using scenario::has;

constexpr const char* kOpal =
    ", opal: {ssc: opal2, base_comid: 0x07FE, password: \"rightkey\", "
    "salt: 447261766f546563682d5345442d53616c742d31, iterations: 75000}}";

class SedKeys : public scenario::GroupScenario {
 protected:
  // nvme0-nvme2 without a security subsystem, nvme3 self-encrypting.
  void UseMachineWithOneSelfEncryptingDrive() {
    UseNvmeDrives(4, "256MiB");
    const std::filesystem::path file = root_ / "machine.yaml";
    std::string yaml = host_test::read_text(file);
    const std::size_t line = yaml.find("{id: nvme3,");
    ASSERT_NE(line, std::string::npos);
    const std::size_t close = yaml.find("}\n", line);
    yaml.replace(close, 1, kOpal);
    std::ofstream(file) << yaml;
  }

  // `edit config sed file` with one "guid,key" line for each pair.
  void SetKeys(const std::vector<std::pair<int, std::string>>& keys) const {
    const std::filesystem::path file = root_ / "sed_keys.txt";
    std::ofstream out(file);
    for (const auto& [drive, key] : keys) out << nqn(drive) << "," << key << "\n";
    out.close();
    Ctl({"edit", "config", "sed", "file", file.string()});
  }

  static std::string PdState(int pd) { return scenario::field(Ctl({"describe", "pd", std::to_string(pd)}), "State:"); }
};

// keys_for_drives_without_security_are_ignored:
//  1. RAID1 DG of PD0-PD1 (no security subsystem) with a VD, OPTIMAL.
//  2. Keys for both; Ctrl-C; start.
//  3. Both members come up ONLINE, the group OPTIMAL; a warning names each
//     drive and the ignored key.
TEST_F(SedKeys, keys_for_drives_without_security_are_ignored) {
  ASSERT_NO_FATAL_FAILURE(UseMachineWithOneSelfEncryptingDrive());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd("RAID1", 0, 2);
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  SetKeys({{0, "keyzero"}, {1, "keyone"}});
  StopServer();

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectDgStateWithin(dg, "OPTIMAL", 60s);
  EXPECT_EQ(PdState(0), "ONLINE");
  EXPECT_EQ(PdState(1), "ONLINE");
  const std::string log = host_test::server_log();
  for (int pd : {0, 1})
    EXPECT_TRUE(has(log, "PD" + std::to_string(pd) + ": " + nqn(pd) +
                             " has no security subsystem; the SED key stored for it is ignored"))
        << log;
}

// refused_key_is_told_and_a_corrected_one_unlocks_at_the_next_arrival:
//  1. PD0 of the self-encrypting nvme3, made with its right key; the key
//     then replaced by a wrong one; Ctrl-C; start.
//  2. The drive is refused (MISSING) and an event names it and the cause.
//  3. The right key again; nvme3 pulled and back as a new device of the
//     operating system: it is taken again and comes up unlocked.
TEST_F(SedKeys, refused_key_is_told_and_a_corrected_one_unlocks_at_the_next_arrival) {
  ASSERT_NO_FATAL_FAILURE(UseMachineWithOneSelfEncryptingDrive());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SetKeys({{3, "rightkey"}});
  Ctl({"create", "pd", "-q", nqn(3)});
  const std::string made = PdState(0);
  ASSERT_EQ(made, "UNCONFIGURED_GOOD");  // unlocked, so that the end state tells the unlock
  SetKeys({{3, "wrongkey"}});
  StopServer();

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(PdState(0), "MISSING");
  const std::regex told("Physical Drive 0 \\(" + nqn(3) + "\\) could not be unlocked: UnlockGlobalRange failed");
  EXPECT_TRUE(std::regex_search(Events(), told)) << Events();

  SetKeys({{3, "rightkey"}});
  Hands({"unplug", "nvme3"});
  Hands({"plug", "nvme3", "inbox"});
  std::string state;
  EXPECT_TRUE(scenario::eventually([&] { return (state = PdState(0)) == made; }, 60s))
      << "PD0 stays " << state << ", not " << made << "\n" << host_test::server_log();
}

// empty_stored_key_is_told_as_such:
//  1. PD0 of the self-encrypting nvme3, made with its right key; Ctrl-C; the
//     key in dravo.conf replaced by an empty one, as an earlier version could
//     store it; start.
//  2. The drive is refused as with a wrong key (MISSING); the log and the
//     event say that the stored key is empty.
TEST_F(SedKeys, empty_stored_key_is_told_as_such) {
  ASSERT_NO_FATAL_FAILURE(UseMachineWithOneSelfEncryptingDrive());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SetKeys({{3, "rightkey"}});
  Ctl({"create", "pd", "-q", nqn(3)});
  StopServer();
  std::optional<dvapi::DravoConfig> config = scenario::read_dravo_conf();
  ASSERT_TRUE(config);
  (*(*config->mutable_sed_conf()->mutable_key_map())[nqn(3)].mutable_range_key())[0] = "";
  scenario::write_dravo_conf(*config);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(PdState(0), "MISSING");
  const std::string told = "Physical Drive 0 (" + nqn(3) + ") could not be unlocked: the stored key is empty";
  EXPECT_TRUE(has(Events(), told)) << Events();
  EXPECT_TRUE(has(host_test::server_log(), "the stored key is empty")) << host_test::server_log();
}

}  // namespace
