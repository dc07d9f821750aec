// Every one-bit flip of a small dravo.conf, loaded at start beside the whole
// copies its three group members carry: the start refuses the file with an
// error line, or comes up with the record the members hold (the copies stood
// in, or the flip changed nothing that counts). Never another record under
// the members' UUID and layout, nor one whose UUID would take the members
// offline. In-process, one get_config per flip.
#include <filesystem>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "server/base/process_singletons.h"
#include "server/store/config_copy_source.h"
#include "server/store/config_store.h"
#include "server/store/tests/config_machine.h"
#include "server/store/versions.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMembers[] = {"nqn.test:store0", "nqn.test:store1", "nqn.test:store4"};

// PD0-PD2 in a RAID5 DG0 with five VDs, as a save leaves it: about 1 KB.
dvapi::DravoConfig group_record() {
  dvapi::DravoConfig config;
  config.set_config_ver(kConfigLayoutVersion);
  config.set_config_epoch(12);
  config.set_uuid_low(0x5a5a0000c3c30001);
  config.set_uuid_high(0x0f0f1111e1e10002);
  config.set_dravo_ver(static_cast<std::uint64_t>(parse_running_version()));
  auto& group = (*config.mutable_dg_map())[0];
  group.set_dg_id(0);
  group.set_mode(dvapi::DGM_RAID5);
  group.set_block_num(12288);
  group.set_used_block_num(4096);
  group.set_free_block_num(8192);
  group.set_uuid(0x1111);
  for (int i = 0; i < 3; ++i) {
    auto& drive = (*config.mutable_pd_map_v3())[i];
    drive.set_pd_id(i);
    drive.set_dg_id(0);
    drive.set_guid(kMembers[i]);
    drive.set_pd_type(dvapi::PDT_NVME_PCI);
    drive.set_flags(dvapi::PDF_USED);
    drive.set_uuid(0x2220 + i);
    (*group.mutable_physical_drives_map())[i] = kMembers[i];
  }
  group.set_name("dg-sweep");
  group.set_description("a RAID5 group of three members, as the operator described it");
  for (int id = 0; id < 5; ++id) {
    auto& vd = (*group.mutable_virtual_drives_map())[id];
    vd.set_dg_id(0);
    vd.set_vd_id(id);
    vd.set_name("vd-sweep-" + std::to_string(id));
    vd.set_nqn("nqn.2024-01.com.dravo:vd-0-" + std::to_string(id));
    vd.set_vender("DRAVO");
    vd.set_model("Dravo Virtual Drive");
    vd.set_serial("5EE9000" + std::to_string(id));
    vd.set_fw_rev("1.0");
    vd.set_block_num(1024);
    vd.set_block_offset(1024 * id);
    vd.set_description("virtual drive " + std::to_string(id) + " of the sweep");
    vd.set_uuid(0x3330 + id);
  }
  return config;
}

class MembersCopies final : public ConfigCopySource {
 public:
  explicit MembersCopies(const dvapi::DravoConfig& record) {
    for (const char* member : kMembers) copies_.push_back({member, record});
  }
  std::vector<ConfigCopy> WholeCopies(const dvapi::DravoConfig*) override { return copies_; }

 private:
  std::vector<ConfigCopy> copies_;
};

// The record the members hold, the epoch aside: a start that took their copy saves it once more.
bool same_but_epoch(const dvapi::DravoConfig& a, const dvapi::DravoConfig& b) {
  dvapi::DravoConfig x = a;
  dvapi::DravoConfig y = b;
  x.clear_config_epoch();
  y.clear_config_epoch();
  return google::protobuf::util::MessageDifferencer::Equals(x, y);
}

class ConfigFlipSweep : public ConfigMachineTest {};

TEST_F(ConfigFlipSweep, EveryBitFlipIsRefusedOrComesBackAsTheMembersRecord) {
  const dvapi::DravoConfig record = group_record();
  const std::string bytes = record.SerializeAsString();
  ASSERT_GT(bytes.size(), 900u);
  const fs::path folder = conf_file().parent_path();
  // Thousands of flipped strings would each print the parser's UTF-8 complaint.
  google::protobuf::LogHandler* const parser_log = google::protobuf::SetLogHandler(nullptr);
  int refused = 0;
  int replaced = 0;
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::string flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    release_process_singletons();
    ASSERT_EQ(create_process_singletons(), 0);
    put_conf_bytes(flipped);
    hw_test::LogCapture log;
    MembersCopies copies(record);
    const std::shared_ptr<dvapi::DravoConfig> loaded = get_config(&copies);
    const std::string where = "bit " + std::to_string(bit) + " of byte " + std::to_string(bit / 8);
    if (!loaded) {
      ++refused;
      EXPECT_FALSE(log.messages_from(spdlog::level::err).empty()) << where << ": refused without a word";
    } else {
      EXPECT_TRUE(same_but_epoch(*loaded, record)) << where << ": came up as " << loaded->ShortDebugString();
      replaced += log.has("starting from the configuration copy") ? 1 : 0;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("dravo.conf.")) fs::remove_all(entry.path());
    if (HasFailure()) break;
  }
  google::protobuf::SetLogHandler(parser_log);
  // Both ways out are taken: the sweep reaches the parser and the weighing alike.
  EXPECT_GT(refused, 0);
  EXPECT_GT(replaced, 0);
}

}  // namespace
}  // namespace store_test
