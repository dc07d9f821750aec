// Records of layouts 0 to 3, and drive groups stamped by 1.2.2 or older,
// against the machine's NVMe controllers.
#include <google/protobuf/util/message_differencer.h>

#include "server/store/config_upgrade.h"
#include "server/store/tests/config_machine.h"
#include "server/store/versions.h"

namespace store_test {
namespace {

class ConfigUpgrade : public ConfigMachineTest {};

// Creates the group on first use, since the map's operator[] inserts an absent id, and returns a
// reference into the record so the caller can go on filling it in.
dvapi::DriveGroupConfig& group_of(dvapi::DravoConfig& config, int id, dvapi::DriveGroupMode mode,
                                  std::uint32_t flags = 0) {
  auto& group = (*config.mutable_dg_map())[id];
  group.set_mode(mode);
  group.set_flags(flags);
  return group;
}

TEST_F(ConfigUpgrade, LayoutZeroPassesEveryStep) {
  // The layout number is left unset and so reads as 0, which sends the record through the whole
  // chain of upgrades.
  dvapi::DravoConfig config;
  auto& group = group_of(config, 0, dvapi::DGM_RAID5);
  const std::uint64_t blocks[] = {100, 50, 25};
  for (int id = 0; id < 3; ++id) (*group.mutable_virtual_drives_map())[id].set_block_num(blocks[id]);
  (*config.mutable_pd_map())["G"].set_flags(1);
  (*config.mutable_pd_id_map())[0] = "G";

  ASSERT_TRUE(upgrade_config(config));
  const auto& vds = config.dg_map().at(0).virtual_drives_map();
  // Each virtual drive starts where the one with the next lower id ends: sizes 100, 50 and 25 give
  // offsets 0, 100 and 100 + 50 = 150.
  const std::uint64_t offsets[] = {0, 100, 150};
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(vds.at(id).block_offset(), offsets[id]);
    EXPECT_EQ(vds.at(id).cache_dg_vd_id(), -1);
    // The low six bits of an object's uuid tell its kind: 2 for a virtual drive here, 1 for a
    // group and 0 for a physical drive below.
    EXPECT_EQ(vds.at(id).uuid() & 0x3F, 2u);
  }
  EXPECT_GE(config.uuid_low(), std::uint64_t{1} << 61);
  EXPECT_GE(config.uuid_high(), std::uint64_t{1} << 61);
  EXPECT_EQ(config.dg_map().at(0).uuid() & 0x3F, 1u);
  // A drive's kind is 0, so the low bits alone would look the same on a uuid that was never
  // assigned. The whole value has to be tested as well.
  EXPECT_NE(config.pd_map_v3().at(0).uuid(), 0u);
  EXPECT_EQ(config.pd_map_v3().at(0).uuid() & 0x3F, 0u);
}

TEST_F(ConfigUpgrade, LayoutTwoMovesDrivesToTheIdMap) {
  dvapi::DravoConfig config;
  config.set_config_ver(2);
  config.set_uuid_low(11);
  config.set_uuid_high(12);
  (*config.mutable_pd_map())["G"].set_flags(1);
  (*config.mutable_pd_id_map())[3] = "G";
  (*config.mutable_pd_id_map())[4] = "no-record";
  // Groups 0 and 1 both carry DGF_INIT and differ in progress: 4096 for the first, none for the
  // second. That difference alone decides between DGIT_BACKGROUND and DGIT_DEFAULT below.
  auto& init_started = group_of(config, 0, dvapi::DGM_RAID5, dvapi::DGF_INIT);
  init_started.set_sync_pos(4096);
  group_of(config, 1, dvapi::DGM_RAID5, dvapi::DGF_INIT);
  (*group_of(config, 2, dvapi::DGM_RAID1).mutable_virtual_drives_map())[0].set_cache_dg_vd_id(0x10000);

  ASSERT_TRUE(upgrade_config(config));
  const auto& drive = config.pd_map_v3().at(3);
  // The old flag value 1 survives and bit 30 is added to it.
  EXPECT_EQ(drive.flags(), 0x40000001u);
  EXPECT_EQ(drive.timeout_ms(), 120000u);
  EXPECT_EQ(drive.pd_type(), dvapi::PDT_NVME_PCI);
  EXPECT_EQ(drive.guid(), "G");
  EXPECT_EQ(config.pd_map_v3().count(4), 0u);  // nothing to copy: left out
  EXPECT_TRUE(log_.has("Drive 4 (no-record) has no record in the earlier layout; left out"));
  // The drive is copied, not moved: the maps of the earlier layout keep their entries after the
  // upgrade.
  EXPECT_EQ(config.pd_map().count("G"), 1u);
  EXPECT_EQ(config.pd_id_map().count(3), 1u);
  EXPECT_EQ(config.dg_map().at(0).init_type(), dvapi::DGIT_BACKGROUND);
  EXPECT_EQ(config.dg_map().at(1).init_type(), dvapi::DGIT_DEFAULT);
  EXPECT_EQ(config.dg_map().at(2).virtual_drives_map().at(0).cache_dg_vd_id(), 0x10000);  // only before 2
  // A record that already has a uuid keeps it; compare the layout 0 test, where both halves are
  // newly generated.
  EXPECT_EQ(config.uuid_low(), 11u);
}

TEST_F(ConfigUpgrade, LayoutThreeKeepsItsUuidAndGainsObjectUuids) {
  dvapi::DravoConfig config;
  config.set_config_ver(3);
  config.set_uuid_low(11);
  config.set_uuid_high(12);
  (*config.mutable_pd_map_v3())[0].set_guid("G");
  (*group_of(config, 0, dvapi::DGM_RAID1).mutable_virtual_drives_map())[5].set_block_num(9);
  ASSERT_TRUE(upgrade_config(config));
  EXPECT_EQ(config.uuid_low(), 11u);
  EXPECT_EQ(config.uuid_high(), 12u);
  EXPECT_EQ(config.dg_map().at(0).virtual_drives_map().at(5).block_offset(), 0u);
  // Whole uuids are compared here, not just the kind bits: the drive's is the lowest, then the
  // group's, then the virtual drive's.
  EXPECT_LT(config.pd_map_v3().at(0).uuid(), config.dg_map().at(0).uuid());
  EXPECT_LT(config.dg_map().at(0).uuid(), config.dg_map().at(0).virtual_drives_map().at(5).uuid());
}

TEST_F(ConfigUpgrade, RunningVersionAdjustsGroupsOfOldServers) {
  ASSERT_EQ(machine().set_controller_present("nvme1", false), 0);  // nqn.test:store1 is gone
  dvapi::DravoConfig config;
  config.set_dravo_ver(kLastAdjustedRunningVersion);
  for (const char* guid : {"nqn.test:store0", "nqn.test:store1", "nqn.test:store2", "nqn.test:store3"})
    (*config.mutable_pd_map())[guid].set_flags(dvapi::PDF_USED);
  (*config.mutable_pd_map())["nqn.test:store3"].set_flags(dvapi::PDF_ERROR);
  // Numbers the members from 0 in the order given and returns the group, so that a caller can set
  // further fields on it.
  const auto members = [](dvapi::DriveGroupConfig& group, std::initializer_list<const char*> guids) {
    int index = 0;
    for (const char* guid : guids) (*group.mutable_physical_drives_map())[index++] = guid;
    return &group;
  };
  // A group already in resync keeps its flag but starts over: position 777 must become 0. It names
  // the absent store1 as well, yet the warning is expected once in all, for group 2.
  auto* resync = members(group_of(config, 0, dvapi::DGM_RAID5, dvapi::DGF_RESYNC), {"nqn.test:store1"});
  resync->set_sync_pos(777);
  // store0 is under the storage driver, store2 under the system's own driver.
  members(group_of(config, 1, dvapi::DGM_RAID1), {"nqn.test:store0", "nqn.test:store2"});
  // store1 still has a drive record marked PDF_USED, but no controller answers to its guid, so the
  // group must not be marked dirty.
  members(group_of(config, 2, dvapi::DGM_RAID1), {"nqn.test:store0", "nqn.test:store1"});
  // The one member is healthy, as in group 1, so it is the RAID0 mode that keeps this group from
  // being marked dirty.
  members(group_of(config, 3, dvapi::DGM_RAID0), {"nqn.test:store0"});
  // Its member is healthy too, but a group in rescue must keep exactly that flag and not gain
  // DGF_DIRTY.
  members(group_of(config, 4, dvapi::DGM_RAID1, dvapi::DGF_RESCUE), {"nqn.test:store0"});
  members(group_of(config, 5, dvapi::DGM_RAID1), {"nqn.test:store2", "nqn.test:store3"});
  members(group_of(config, 6, dvapi::DGM_RAID1), {"nqn.test:store0", "nqn.test:unknown"});
  // With no member to find fault with, the group counts as sound and is marked dirty.
  group_of(config, 7, dvapi::DGM_RAID6);

  // The upgrade edits the record in place, so the untouched one is kept for the second run and as
  // the base of what that run should yield.
  const dvapi::DravoConfig before = config;
  ASSERT_TRUE(upgrade_running_version(config));
  const auto flags = [&](int id) { return config.dg_map().at(id).flags(); };
  EXPECT_EQ(config.dg_map().at(0).sync_pos(), 0u);
  EXPECT_EQ(flags(0), dvapi::DGF_RESYNC);
  EXPECT_EQ(flags(1), dvapi::DGF_DIRTY);
  EXPECT_EQ(flags(2), 0u);
  EXPECT_EQ(log_.count("warning Not found guid: nqn.test:store1"), 1);
  EXPECT_EQ(flags(3), 0u);
  EXPECT_EQ(flags(4), dvapi::DGF_RESCUE);
  EXPECT_EQ(flags(5), 0u);  // a member with an error
  EXPECT_EQ(flags(6), 0u);  // a member without a drive record
  EXPECT_EQ(flags(7), dvapi::DGF_DIRTY);  // no members

  config = before;
  config.set_dravo_ver(pack_version(1, 2, 3, 0));
  ASSERT_TRUE(upgrade_running_version(config));
  dvapi::DravoConfig expected = before;
  expected.set_dravo_ver(pack_version(1, 2, 3, 0));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(config, expected));
}

// A member's layout-3 record is the one kept up to date: it decides over the
// old map's, which may be stale or absent.
TEST_F(ConfigUpgrade, RunningVersionReadsMembersFromTheLayoutThreeMapFirst) {
  // Each of the two groups has one member on which the maps disagree, so its flags show which map
  // was read.
  dvapi::DravoConfig config;
  config.set_dravo_ver(kLastAdjustedRunningVersion);
  const auto add_v3 = [&](int pd_id, const char* guid, std::uint32_t flags) {
    auto& drive = (*config.mutable_pd_map_v3())[pd_id];
    drive.set_guid(guid);
    drive.set_flags(flags);
  };
  add_v3(0, "nqn.test:store0", dvapi::PDF_DISABLED);  // failed since; the old map says healthy
  (*config.mutable_pd_map())["nqn.test:store0"].set_flags(dvapi::PDF_USED);
  add_v3(1, "nqn.test:store2", dvapi::PDF_USED);  // added since; not in the old map
  const auto member = [](dvapi::DriveGroupConfig& group, const char* guid) {
    (*group.mutable_physical_drives_map())[0] = guid;
  };
  member(group_of(config, 0, dvapi::DGM_RAID1), "nqn.test:store0");
  member(group_of(config, 1, dvapi::DGM_RAID1), "nqn.test:store2");

  ASSERT_TRUE(upgrade_running_version(config));
  // Reading the old map would have found store0 healthy and marked the group dirty. The zero shows
  // that PDF_DISABLED from the layout 3 record decided.
  EXPECT_EQ(config.dg_map().at(0).flags(), 0u);
  // store2 has no entry in the old map, which on its own would leave the group unmarked as an
  // unknown member does; its layout 3 record is enough.
  EXPECT_EQ(config.dg_map().at(1).flags(), dvapi::DGF_DIRTY);
}

}  // namespace
}  // namespace store_test
