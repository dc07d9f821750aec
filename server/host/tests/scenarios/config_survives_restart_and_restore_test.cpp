// A configuration made through dravoctl outlives the server process, and a
// lost dravo.conf comes back from the copies the server keeps on the drives.
//
// Both scenarios first build, with dravoctl alone on the default machine:
//   1. physical drives PD0-PD5 from nvme0-nvme5;
//   2. a RAID5 group of PD0-PD2 with one 100 MB virtual drive, and a RAID1
//      group of PD4-PD5 with a 50 MB virtual drive and one on the rest;
//   3. PD3 deleted, which wipes its drive's copy;
//   4. a known pattern written through VD0.0 and VD1.1 with dravo-sim;
//   5. `list pd`, `list dg` and `list vd` in JSON taken as the reference.
//
// config_survives_ctrl_c_restart:
//   6. The stop control; the server ends.
//   7. Start again: the three lists are the same, both patterns read back.
//
// deleted_dravo_conf_is_restored_from_the_drives:
//   6. `restore config --auto` while the server runs is refused (status 9)
//      and leaves dravo.conf as it was.
//   7. Stopped; delete dravo.conf; `restore config --auto` lists the five
//      members' copies and writes the newest: the configuration the server
//      last committed.
//   8. Start again: the three lists are the same, both patterns read back.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>

#include "dravoapi_private.pb.h"
#include "platform/paths.h"
#include "server/host/tests/scenarios/scenario.h"
#include "server/hw/sys/install_paths.h"

namespace {

namespace fs = std::filesystem;
using scenario::Result;

constexpr const char* kNqn = "nqn.2024-01.com.dravo:sim-nvme-";

class ConfigurationOutlivesTheServer : public scenario::Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    pattern_ = root_ / "pattern.bin";
    std::mt19937 random(35);
    std::ofstream out(pattern_, std::ios::binary);
    for (int i = 0; i < (3 << 20); ++i) out.put(static_cast<char>(random()));
  }

  static void Expect(const std::vector<std::string>& args) {
    const Result run = Dravoctl(args);
    ASSERT_EQ(run.code, 0) << run.output;
  }

  // Steps 1 to 5 of the header.
  void BuildConfiguration() {
    std::vector<std::string> create_pds{"create", "pd"};
    for (int i = 0; i < 6; ++i) create_pds.push_back(kNqn + std::to_string(i));
    Expect(create_pds);
    Expect({"create", "dg", "RAID5", "0-2"});
    Expect({"create", "vd", "0", "100M"});
    Expect({"create", "dg", "RAID1", "4", "5"});
    Expect({"create", "vd", "1", "50M"});
    Expect({"create", "vd", "1"});
    Expect({"delete", "pd", "3"});
    WriteThrough("0", "0");
    WriteThrough("1", "1");
    reference_ = Lists();
  }

  void WriteThrough(const std::string& dg, const std::string& vd) {
    const Result written = Sim({"vd-write", dg, vd, "7", pattern_.string()});
    ASSERT_EQ(written.code, 0) << written.output;
  }

  void ExpectPatternsReadBack() {
    for (const auto& [dg, vd] : {std::pair{"0", "0"}, std::pair{"1", "1"}}) {
      const Result verified = Sim({"vd-verify", dg, vd, "7", pattern_.string()});
      EXPECT_EQ(verified.code, 0) << "VD" << dg << "." << vd << ": " << verified.output;
    }
  }

  static std::string Lists() {
    std::string text;
    for (const char* noun : {"pd", "dg", "vd"}) {
      const Result listed = Dravoctl({"list", noun, "--format", "json"});
      EXPECT_EQ(listed.code, 0) << listed.output;
      text += listed.output;
    }
    return text;
  }

  // Lines "<i>: Device ..." of the restore's listing.
  static int CopiesListed(const std::string& output) {
    std::istringstream lines(output);
    int copies = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(": Device ") != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0])))
        ++copies;
    return copies;
  }

  static fs::path DravoConf() { return plat::host_path(get_config_path()); }

  static dvapi::DravoConfig ReadDravoConf() {
    dvapi::DravoConfig config;
    std::ifstream in(DravoConf(), std::ios::binary);
    EXPECT_TRUE(in && config.ParseFromIstream(&in)) << DravoConf();
    return config;
  }

  fs::path pattern_;
  std::string reference_;
};

TEST_F(ConfigurationOutlivesTheServer, config_survives_ctrl_c_restart) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(BuildConfiguration());
  StopServer();

  StartServer();
  EXPECT_EQ(Lists(), reference_);
  ExpectPatternsReadBack();
}

TEST_F(ConfigurationOutlivesTheServer, deleted_dravo_conf_is_restored_from_the_drives) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(BuildConfiguration());
  const std::string running_conf = host_test::read_text(DravoConf());
  const Result refused = Dravoctl({"restore", "config", "--auto"});
  EXPECT_EQ(refused.code, 9) << refused.output;
  EXPECT_NE(refused.output.find("Please stop the dravo service"), std::string::npos) << refused.output;
  EXPECT_EQ(host_test::read_text(DravoConf()), running_conf);
  StopServer();

  const dvapi::DravoConfig committed = ReadDravoConf();
  ASSERT_TRUE(fs::remove(DravoConf()));
  const Result restored = Dravoctl({"restore", "config", "--auto"});
  ASSERT_EQ(restored.code, 0) << restored.output;
  EXPECT_NE(restored.output.find("Found the following configs:\n"), std::string::npos) << restored.output;
  EXPECT_EQ(CopiesListed(restored.output), 5) << restored.output;
  EXPECT_NE(restored.output.find("Restore config dravo.conf successfully."), std::string::npos)
      << restored.output;
  std::string difference;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&difference);
  EXPECT_TRUE(differencer.Compare(committed, ReadDravoConf())) << difference;

  StartServer();
  EXPECT_EQ(Lists(), reference_);
  ExpectPatternsReadBack();
}

}  // namespace
