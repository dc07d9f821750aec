// A whole persisted configuration record, as the store writes it, serialized and read back.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <limits>

#include "dravoapi_private.pb.h"

namespace {

// The largest 64-bit value, so a field narrowed to 32 bits or made signed would show up when the
// position is read back.
constexpr uint64_t kNothingPending = std::numeric_limits<uint64_t>::max();

// Builds one drive record. The id, GUID, group and flags vary between callers; the other fields
// are the same for each drive, so a test can tell records apart by the four arguments.
dvapi::PhysicalDriveConfig drive(int32_t id, const char* guid, int32_t dg_id, uint32_t flags) {
  dvapi::PhysicalDriveConfig pd;
  pd.set_pd_id(id);
  pd.set_dg_id(dg_id);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(kNothingPending);
  // The shifts give 0x3a0001, the same packed form as the number given to add_led_bdf below.
  pd.set_backup_slot_bdf(0x3a << 16 | 0x00 << 8 | 0x1);
  pd.set_backup_slot_domain(1);
  pd.set_pd_type(dvapi::PDT_NVME_PCI);
  pd.set_timeout_ms(20000);
  pd.set_restricted_nr_sects(0);
  // The cast has to come before the shift: 123456 << 22 is 517811994624, which does not fit in a
  // 32-bit int.
  pd.set_uuid((uint64_t{123456} << 22) | (0x5a << 6) | 0);
  return pd;
}

// Fills nested messages, repeated fields and maps with integer, string and enum keys, including
// zero and negative values. The assertions in the test below name many of these values one by one,
// so a change here usually needs a matching change there.
dvapi::DravoConfig sample_config() {
  dvapi::DravoConfig cfg;
  cfg.set_config_ver(4);
  cfg.set_config_epoch(17);
  cfg.set_uuid_low(0x2000000000000001ull);
  cfg.set_uuid_high(0x3fffffffffffffffull);
  // Four numbers packed at bits 40, 32, 16 and 0; the upper two need 64-bit operands, or their
  // shifts would be undefined for a 32-bit int.
  cfg.set_dravo_ver((uint64_t{2} << 40) | (uint64_t{3} << 32) | (uint64_t{4} << 16) | 5);

  (*cfg.mutable_pd_map_v3())[0] = drive(0, "nqn.2014-08.org.example:a", 0,
                                        dvapi::PDF_USED | dvapi::PDF_DBLFWD);
  (*cfg.mutable_pd_map_v3())[1] = drive(1, "nqn.2014-08.org.example:b", 0, dvapi::PDF_USED);
  (*cfg.mutable_pd_map_v3())[2] = drive(2, "naa.5000c500a1b2c3d4", -1,
                                        dvapi::PDF_HOTSPARE | dvapi::PDF_NO_METADATA);

  // Indexing the mutable map inserts an empty entry under key 0 and returns a reference to it, so
  // the setters below fill the record in place. The key and dg_id are set separately and must be
  // kept equal by hand.
  dvapi::DriveGroupConfig& dg = (*cfg.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(dvapi::DGM_RAID1);
  dg.set_block_num(250000);
  dg.set_flags(dvapi::DGF_SKIP_HEAD_STRIPE | dvapi::DGF_INIT);
  (*dg.mutable_physical_drives_map())[0] = "nqn.2014-08.org.example:a";
  (*dg.mutable_physical_drives_map())[1] = "nqn.2014-08.org.example:b";
  dg.set_rebuild_speed(dvapi::RBS_HIGH);
  dg.set_sync_pos(0);
  dg.set_init_type(dvapi::DGIT_BACKGROUND);
  dg.set_uuid((uint64_t{123457} << 22) | 1);

  // Lives inside the drive group's own map, so it is serialized as part of dg and not as a
  // top-level entry of the configuration.
  dvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_nqn("nqn.2021-01.com.example:ZTR00010123456789ABCDEF");
  vd.set_model("ZTR0001");
  vd.set_serial("0123456789ABCDEF");
  vd.set_fw_rev("0.01");
  vd.set_block_num(1000);
  vd.set_block_offset(1);
  vd.set_cache_dg_vd_id(-1);
  vd.set_exported(false);
  vd.set_uuid((uint64_t{123458} << 22) | 2);

  (*cfg.mutable_hotspares())[0].add_pd_guids("naa.5000c500a1b2c3d4");
  (*cfg.mutable_hotspares())[-1].add_pd_guids("naa.5000c500a1b2c3d4");

  dvapi::LedConfig* led = cfg.mutable_led_conf();
  led->set_auto_import(true);
  led->set_vendor("Example Inc.");
  led->add_led_bdf(0x3a0001);
  led->add_led_domain(0);
  (*led->mutable_pwr_state())[dvapi::LS_BLINK] = 2;
  dvapi::LedPatternStep* step = (*led->mutable_special_pattern())[dvapi::LP_LOCATE].add_pattern_steps();
  step->set_type(dvapi::LT_ATTN);
  step->set_stat(dvapi::LS_ON);
  step->set_ms(250);

  (*(*cfg.mutable_sed_conf()->mutable_key_map())["nqn.2014-08.org.example:a"]
        .mutable_range_key())[0] = "protected-key-bytes";

  dvapi::CCConfig* cc = cfg.mutable_cc_conf();
  cc->set_schedule_mode(dvapi::CCS_WEEKLY);
  cc->set_base_epoch(1700000000);
  cc->set_policy(dvapi::CCP_AUTO_FIX);
  cc->add_excluded_dgs(3);
  cc->mutable_cur_task()->set_running(true);
  cc->mutable_cur_task()->set_started_epoch(1700000100);
  cc->mutable_cur_task()->set_policy(dvapi::CCP_AUTO_FIX);
  dvapi::CCSubTask* sub = cc->mutable_cur_task()->add_sub_tasks();
  sub->set_dg_id(0);
  sub->set_end_pos(2000000);
  (*cc->mutable_dg_cc_error())[0] = true;

  dvapi::ExportedTargetConfig& et = (*cfg.mutable_exported_map())[1];
  et.set_port_id(1);
  et.mutable_iface_ip()->set_interface("eth0");
  (*et.mutable_subsystems())["sub0"].set_enable(true);
  (*cfg.mutable_target_map())[2].set_trans_addr("10.0.0.2");
  return cfg;
}

// Compares whole messages first, then checks chosen fields against literal numbers.
TEST(DravoConfigRecord, SerializesAndParsesBackUnchanged) {
  const dvapi::DravoConfig cfg = sample_config();
  std::string stored;
  ASSERT_TRUE(cfg.SerializeToString(&stored));

  dvapi::DravoConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(stored));
  // Map fields are compared by key, so the order in which entries were written or parsed does not
  // matter.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, cfg));

  EXPECT_EQ(loaded.config_ver(), 4u);
  EXPECT_EQ(loaded.dravo_ver(), 2ull * (1ull << 40) + 3ull * (1ull << 32) + 4ull * (1ull << 16) + 5);
  EXPECT_EQ(loaded.pd_map_v3().at(2).dg_id(), -1);
  // Written as numbers on purpose of the check: 32 is bit 5 and 1073741824 is bit 30. If the enum
  // constants were renumbered, both messages above would change together and still be equal, while
  // this line would fail.
  EXPECT_EQ(loaded.pd_map_v3().at(2).flags(), 32u + 1073741824u);
  EXPECT_EQ(loaded.pd_map_v3().at(0).rebuild_pos(), kNothingPending);
  EXPECT_EQ(loaded.dg_map().at(0).flags(), 65536u + 2u);
  EXPECT_EQ(loaded.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
  EXPECT_EQ(loaded.hotspares().at(-1).pd_guids(0), "naa.5000c500a1b2c3d4");
  EXPECT_EQ(loaded.cc_conf().cur_task().sub_tasks(0).end_pos(), 2000000u);
  EXPECT_TRUE(loaded.cc_conf().dg_cc_error().at(0));
  // count leaves the map as it is, whereas at on an absent key would abort the program.
  EXPECT_EQ(loaded.cc_conf().dg_cc_error().count(1), 0u);

  // A second save of the loaded record reads back the same again, whatever the map order.
  dvapi::DravoConfig reloaded;
  // The bytes of the two saves are not compared, because protobuf does not promise a fixed order
  // for map entries; only the parsed messages have to match.
  ASSERT_TRUE(reloaded.ParseFromString(loaded.SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reloaded, cfg));
}

}  // namespace
