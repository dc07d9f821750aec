// The managed-resources snapshot: the defaults of a core that never started,
// every field of a started one, hot spares, rebuild positions and CC
// sub-tasks of groups that are gone.
#include <string>
#include <vector>

#include "server/core/tests/misc_ops_machine.h"
#include "server/base/state_names.h"

namespace misc_test {
namespace {

// Asks DravoService for its managed-resources snapshot and compares the reply with the stored
// configuration and with the live drives and groups. Most tests store a configuration, make the
// service, start it and then take the snapshot, in that order, since the start reads what was
// stored. The rebuild test skips the start and puts drives and a group into the service's maps
// itself, which also makes it responsible for taking them out again.
class Snapshot : public MiscOpsTest {
 protected:
  // Searches by id because a drive's place in the list follows its GUID. The reference returned
  // points into info, which has to outlive it.
  static const dvapi::PhysicalDrive& pd(const dvapi::ManagedResourcesInfo& info, int pd_id) {
    for (const dvapi::PhysicalDrive& drive : info.pds())
      if (drive.pd_id() == pd_id) return drive;
    // Records the failure without leaving the test. The default instance returned next lives as
    // long as the program, so the caller's reference stays valid.
    ADD_FAILURE() << "no PD" << pd_id;
    return dvapi::PhysicalDrive::default_instance();
  }
};

TEST_F(Snapshot, AnUninitialisedCoreGivesEmptyListsAndTheDefaultCcState) {
  DravoService& service = make_service();
  dvapi::ManagedResourcesInfo info;
  service.ManagedResources(info);
  // Sizes are never negative, so a sum of 0 means that each of the three lists is empty.
  EXPECT_EQ(info.pds_size() + info.dgs_size() + info.vds_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  // A serialised size of 0 says in one check that no field of the message carries a value,
  // including fields added later.
  EXPECT_EQ(info.cc_info().setting().ByteSizeLong(), 0u);
  // The task entry is present even though it is empty, so a reader can take entry 0 without
  // checking for it first.
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  EXPECT_EQ(info.cc_info().cur_tasks().at(0).ByteSizeLong(), 0u);
}

// Steps: a stored finished CC task over DG0 and a gone DG3, DG1 excluded;
// start; start a check of DG0; the snapshot has every table's fields.
TEST_F(Snapshot, AStartedCoreReportsEveryDriveGroupAndVirtualDrive) {
  store_groups(4, kFixtureGroups, {}, [](dvapi::DravoConfig& config) {
    // Of the two excluded groups, DG1 exists and DG2 does not, which is what separates the id list
    // from the UUID list at the end of this test.
    config.mutable_cc_conf()->add_excluded_dgs(1);
    config.mutable_cc_conf()->add_excluded_dgs(2);
  });
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  dvapi::CCStartManualTaskRequest check;
  // Naming only group 0 is what lets the test expect a running check there and none on the second
  // group.
  check.add_dg_ids(0);
  dvapi::Void none;
  ASSERT_TRUE(service.CCStartManualTask(check, none).ok());
  dvapi::ManagedResourcesInfo info;
  service.ManagedResources(info);

  ASSERT_EQ(info.pds_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info.pds(i).guid(), nqn(i)) << "in GUID order";
  const dvapi::PhysicalDrive& member = pd(info, 1);
  EXPECT_EQ(member.uuid(), 501u);
  EXPECT_EQ(member.dg_id(), 0);
  EXPECT_EQ(member.dg_uuid(), dg_uuid(service, 0));
  EXPECT_EQ(member.state(), dvapi::PDS_ONLINE);
  EXPECT_EQ(member.type(), dvapi::PDT_NVME_PCI);
  EXPECT_EQ(member.dg_state(), dvapi::DGS_OPTIMAL);
  EXPECT_EQ(member.rebuild_end_pos(), ~0ull) << "-1: not rebuilding";
  // The page's group in progress (the running check, while the GPU reports
  // it), read once: the same for every PD.
  for (const dvapi::PhysicalDrive& drive : info.pds()) {
    EXPECT_EQ(drive.rebuilding_dg_id(), info.pds(0).rebuilding_dg_id());
    // Holds whichever moment the snapshot caught: id 0 has to come with DG0's UUID, and any other
    // id with UUID 0.
    EXPECT_EQ(drive.rebuilding_dg_uuid(), drive.rebuilding_dg_id() == 0 ? dg_uuid(service, 0) : 0u);
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // whatever follows in the serial is accepted.
  EXPECT_EQ(member.serial().rfind("S1", 0), 0u);
  EXPECT_FALSE(member.is_global_hotspare());
  EXPECT_EQ(member.hotspares_size(), 0);

  ASSERT_EQ(info.dgs_size(), 2);
  const dvapi::DriveGroup& raid5 = info.dgs(0);
  EXPECT_EQ(raid5.dg_id(), 0);
  EXPECT_EQ(raid5.mode(), dvapi::DGM_RAID5);
  EXPECT_EQ(raid5.vd_num(), 1);
  // Vectors compare element by element, so the members have to come in this order too.
  EXPECT_EQ(std::vector<std::uint64_t>(raid5.pd_uuids().begin(), raid5.pd_uuids().end()),
            (std::vector<std::uint64_t>{500, 501, 502}));
  EXPECT_EQ(raid5.used_block_num() + raid5.free_block_num(), raid5.block_num());
  EXPECT_TRUE(raid5.cc_running()) << "the slot's CC byte";
  EXPECT_FALSE(info.dgs(1).cc_running());
  EXPECT_EQ(raid5.attrs().at("rebuild_speed"), rebuild_speed_name(stored_config().dg_map().at(0).rebuild_speed()));
  for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
    EXPECT_EQ(raid5.attrs().at(key), "normal") << key;
  EXPECT_EQ(raid5.attrs().at("auto_failover"), "DISABLE");
  EXPECT_EQ(raid5.attrs().at("spdk_bdev"), "DISABLE");
  // Rebuild speed, the five other speeds and the two switches make 1 + 5 + 2 = 8, so an attribute
  // added or lost shows here.
  EXPECT_EQ(raid5.attrs_size(), 8);
  EXPECT_TRUE(raid5.cur_vwc());
  EXPECT_TRUE(raid5.saved_vwc());

  ASSERT_EQ(info.vds_size(), 1);
  const dvapi::VirtualDrive& vd = info.vds(0);
  EXPECT_EQ(vd.dg_uuid(), dg_uuid(service, 0));
  {
    // The expected size is read from the live VD under the lock, not repeated as a number.
    HoldServiceLock hold(service);
    EXPECT_EQ(vd.block_num(), Access::groups(service).at(0)->find_vd(0)->block_count());
  }
  EXPECT_EQ(vd.vd_state(), dvapi::DGS_OPTIMAL);

  const dvapi::ConsistencyCheck& cc = info.cc_info();
  // The ids come back as configured, DG2 included, while the UUID list below has one entry. The
  // two lists therefore cannot be matched by index.
  EXPECT_EQ(std::vector<std::uint32_t>(cc.setting().excluded_dg_ids().begin(),
                                       cc.setting().excluded_dg_ids().end()),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(std::vector<std::uint64_t>(cc.setting().excluded_dg_uuids().begin(),
                                       cc.setting().excluded_dg_uuids().end()),
            (std::vector<std::uint64_t>{dg_uuid(service, 1)}))
      << "only groups that exist";
  const dvapi::ConsistencyCheckTaskInfo& task = cc.cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  ASSERT_EQ(task.sub_tasks_size(), 1);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), dg_uuid(service, 0));
}

// No check is started here, so the task in the snapshot is the stored one, and its end epoch has
// to come through even though one sub-task is dropped.
TEST_F(Snapshot, TheSubTaskOfAGoneGroupIsLeftOut) {
  store_groups(4, kFixtureGroups, {}, [](dvapi::DravoConfig& config) {
    dvapi::CCTask& task = *config.mutable_cc_conf()->mutable_cur_task();
    task.set_end_epoch(200);
    // The gone group is put first: group 0 can reach index 0 of the reply only if the entry before
    // it is skipped, not if the list is merely cut short.
    task.add_sub_tasks()->set_dg_id(3);
    task.add_sub_tasks()->set_dg_id(0);
  });
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  dvapi::ManagedResourcesInfo info;
  service.ManagedResources(info);
  const dvapi::ConsistencyCheckTaskInfo& task = info.cc_info().cur_tasks().at(0);
  EXPECT_EQ(task.end_epoch(), 200);
  ASSERT_EQ(task.sub_tasks_size(), 1);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), dg_uuid(service, 0));
}

// Four single-drive groups; nvme4 spares DGs 3 and 1 (and a gone DG 2 it
// never served), nvme5 is global.
TEST_F(Snapshot, SparesListTheUuidsOfTheGroupsTheyServe) {
  std::vector<GroupSpec> groups;
  for (int i = 0; i < 4; ++i) groups.push_back({dvapi::DGM_RAID0, {i}});
  // Drive 4 is given its groups as 3, 1 and must report them as 1, 3, so the reply follows group
  // order. The -1 given to drive 5 is what makes it global.
  store_groups(6, groups, {{4, {3, 1}}, {5, {-1}}});
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  dvapi::ManagedResourcesInfo info;
  service.ManagedResources(info);
  const dvapi::PhysicalDrive& dedicated = pd(info, 4);
  EXPECT_FALSE(dedicated.is_global_hotspare());
  EXPECT_EQ(std::vector<std::uint64_t>(dedicated.hotspares().begin(), dedicated.hotspares().end()),
            (std::vector<std::uint64_t>{dg_uuid(service, 1), dg_uuid(service, 3)}));
  // A spare is no member of a group, which the reply shows as id -1 with UUID 0.
  EXPECT_EQ(dedicated.dg_id(), -1);
  EXPECT_EQ(dedicated.dg_uuid(), 0u);
  const dvapi::PhysicalDrive& global = pd(info, 5);
  EXPECT_TRUE(global.is_global_hotspare());
  // A global spare is told by its flag alone. Its group list stays empty and does not name every
  // group.
  EXPECT_EQ(global.hotspares_size(), 0);
}

// A core that never started, its maps filled by hand: member PD1 rebuilding.
TEST_F(Snapshot, OnlyARebuildingDriveReportsTheSyncLength) {
  store_groups(4, kFixtureGroups);
  DravoService& service = make_service();
  const dvapi::DravoConfig config = stored_config();
  // The drives and the group built below keep this local's address, so it is declared before the
  // pointers to them and outlives those.
  IPCPage page{};
  ipc_page_reset(page);
  auto led = DravoLedManager::instance(driver_);
  PhysicalDriveList members;
  std::shared_ptr<DravoDriveGroup> dg;
  {
    HoldServiceLock hold(service);
    for (int pd_id = 0; pd_id < 3; ++pd_id) {
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page,
                                       config.pd_map_v3().at(pd_id), DriveServices{});
      ASSERT_TRUE(drive);
      // Only PD1 joins as rebuilding. Its two neighbours join as ordinary members and serve as the
      // comparison.
      drive->join_dg(0, pd_id == 1);
      members.push_back(drive);
      Access::drives(service).emplace(drive->guid(), drive);
    }
    const dvapi::DriveGroupConfig& stored = config.dg_map().at(0);
    dg = std::make_shared<DravoDriveGroup>(0, dvapi::DGM_RAID5, stored.block_num(), members, &page,
                                           driver_, stored.flags(), stored.uuid(), 0,
                                           stored.rebuild_speed(), DriveServices{});
    // Runs after all three members have joined, because the group's state depends on theirs.
    dg->update_state();
    Access::groups(service).emplace(0, dg);
  }
  ASSERT_EQ(members[1]->state(), dvapi::PDS_REBUILD);

  dvapi::ManagedResourcesInfo info;
  service.ManagedResources(info);
  // The expected length comes from the group itself, so the check holds for any drive size.
  EXPECT_EQ(pd(info, 1).rebuild_end_pos(), dg->sync_sectors());
  EXPECT_EQ(pd(info, 0).rebuild_end_pos(), ~0ull);
  EXPECT_EQ(pd(info, 1).rebuilding_dg_id(), -1) << "no page is read before a start";
  EXPECT_FALSE(info.dgs(0).cc_running());
  EXPECT_EQ(info.dgs(0).sync_end_pos(), dg->sync_sectors());
  // The service outlives this function but page does not. Emptying both maps here keeps the
  // service from holding drives and a group that point at a page already gone.
  HoldServiceLock hold(service);
  Access::groups(service).clear();
  Access::drives(service).clear();
}

}  // namespace
}  // namespace misc_test
