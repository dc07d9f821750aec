// Virtual-drive deletion through DravoService on the simulated machine: the
// per-id refusals, deletion from the last VD down, a driver that refuses the
// destruction, and the stripe-cache pair of a stored configuration.
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/tests/vd_ops_machine.h"

namespace {

using vd_test::kRaid5;

std::set<int> vd_ids(DravoService& service, int dg_id) DRAVO_EXCLUDES(service_lock) {
  HoldServiceLock hold(service);
  std::set<int> ids;
  for (const auto& [id, vd] : DravoServiceTestAccess::groups(service).at(dg_id)->vds())
    ids.insert(id);
  return ids;
}

class DeleteVd : public vd_test::VdMachineTest {
 protected:
  // VDs 0, 1 and 2 on the RAID5 group.
  void SetUp() override {
    VdMachineTest::SetUp();
    start_with_free_drives();
    create_groups();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create_vd_ok(kRaid5, 12288), i);
  }
};

struct Failed {
  std::uint32_t id;
  std::uint32_t code;
  std::string message;
};

struct DeleteCase {
  const char* name;
  std::vector<std::uint32_t> ids;
  std::vector<Failed> failed;
  std::set<int> left;
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.name; }

class DeleteVdIds : public DeleteVd, public ::testing::WithParamInterface<DeleteCase> {};

// Steps: delete the case's ids; check the failed entries and their warning
// lines, the VDs left in the group, the driver and dravo.conf, and one 30003
// per deleted VD.
TEST_P(DeleteVdIds, DeletesFromTheLastDownAndReportsTheRest) {
  const DeleteCase& c = GetParam();
  dvapi::VirtualDriveDeleteReply reply;
  ASSERT_TRUE(delete_vds(kRaid5, c.ids, reply).ok());

  ASSERT_EQ(reply.failed_vds_size(), static_cast<int>(c.failed.size()));
  for (std::size_t i = 0; i < c.failed.size(); ++i) {
    const dvapi::FailedIDStatus& entry = reply.failed_vds(static_cast<int>(i));
    EXPECT_EQ(entry.id(), c.failed[i].id);
    EXPECT_EQ(entry.code(), c.failed[i].code);
    EXPECT_EQ(entry.error_message(), c.failed[i].message);
    EXPECT_EQ(log_.count("warning DeleteVD: " + c.failed[i].message), 1) << c.failed[i].message;
  }
  EXPECT_EQ(vd_ids(*service_, kRaid5), c.left);
  const sim::DriverState state = sim::storage_driver()->state();
  for (int id = 0; id < 3; ++id) {
    const bool kept = c.left.count(id) != 0;
    EXPECT_EQ(driver_vd(state, kRaid5, id) != nullptr, kept) << id;
    EXPECT_EQ(stored_vd(kRaid5, id).has_value(), kept) << id;
  }
  EXPECT_EQ(events(30003).size(), 3 - c.left.size());
}

INSTANTIATE_TEST_SUITE_P(
    DeleteVd, DeleteVdIds,
    ::testing::Values(
        DeleteCase{"NotTheLast", {1}, {{1, 9, "Need to delete from last VD2"}}, {0, 1, 2}},
        DeleteCase{"FromTheLastDown", {2, 1}, {}, {0}},
        DeleteCase{"RepeatedId", {2, 1, 1}, {{1, 5, "VD1 not found in DG0"}}, {0}},
        DeleteCase{"UnknownId", {9}, {{9, 5, "VD9 not found in DG0"}}, {0, 1, 2}},
        DeleteCase{"Empty", {}, {}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

TEST_F(DeleteVd, AnUnknownGroupIsNotFound) {
  const std::string file = conf_bytes();
  dvapi::VirtualDriveDeleteReply reply;
  const grpc::Status status = delete_vds(7, {0}, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG7 not found");
  EXPECT_EQ(log_.count("warning DeleteVD: DG7 not found"), 1);
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(conf_bytes(), file);
}

// Steps: the driver refuses IOCTL_VD_DESTROY; the VD is still gone from the
// group and dravo.conf with its event and the error line, and its disk,
// still exported, was taken offline and read-only first.
TEST_F(DeleteVd, ADestroyTheDriverRefusesStillRemovesTheVd) {
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_VD_DESTROY", 1,
                                                     plat::ERROR_GEN_FAILURE);
  dvapi::VirtualDriveDeleteReply reply;
  ASSERT_TRUE(delete_vds(kRaid5, {2}, reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(vd_ids(*service_, kRaid5), (std::set<int>{0, 1}));
  EXPECT_FALSE(stored_vd(kRaid5, 2));
  EXPECT_EQ(events(30003).size(), 1u);
  EXPECT_EQ(log_.count("error DG0: Destroying running VD2!!!!!!!!!!!!!!!!"), 1);
  EXPECT_TRUE(driver_vd(sim::storage_driver()->state(), kRaid5, 2));
  const sim::DiskState disk = vd_disk_state(kRaid5, 2);
  EXPECT_TRUE(disk.offline);
  EXPECT_TRUE(disk.read_only);
}

// The stored RAID5 group with VD 0 as the stripe cache of VD 1; start-up pairs them.
class DeleteVdStripeCache : public vd_test::VdMachineTest {
 protected:
  void SetUp() override {
    VdMachineTest::SetUp();
    store_raid5_configuration(/*stripe_cache=*/true);
    ASSERT_EQ(make_service().Initialize(), 0);
    HoldServiceLock hold(*service_);
    ASSERT_EQ(vd(0, 1).attached_cache(), &vd(0, 0));
  }
};

TEST_F(DeleteVdStripeCache, TheCacheVdIsRefusedWithOrWithoutForce) {
  for (const bool force : {false, true}) {
    dvapi::VirtualDriveDeleteReply reply;
    ASSERT_TRUE(delete_vds(0, {0}, reply, force).ok());
    ASSERT_EQ(reply.failed_vds_size(), 1) << force;
    EXPECT_EQ(reply.failed_vds(0).code(), 9u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD0 is a cache VD for DG0/VD1");
  }
  EXPECT_EQ(vd_ids(*service_, 0), (std::set<int>{0, 1}));
}

// Steps: delete VD 1; the pair is gone from both maps and both VDs' links,
// and the cache VD can be deleted next.
TEST_F(DeleteVdStripeCache, DeletingTheCachedVdDissolvesThePair) {
  DravoVirtualDrive* cache = nullptr;
  {
    HoldServiceLock hold(*service_);
    cache = &vd(0, 0);
  }
  dvapi::VirtualDriveDeleteReply reply;
  ASSERT_TRUE(delete_vds(0, {1}, reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  {
    HoldServiceLock hold(*service_);
    EXPECT_EQ(cache->cached_vd(), nullptr);
    EXPECT_TRUE(DravoServiceTestAccess::stripe_caches(*service_).empty());
    EXPECT_TRUE(DravoServiceTestAccess::stripe_cache_users(*service_).empty());
  }
  EXPECT_FALSE(stored_vd(0, 1));

  ASSERT_TRUE(delete_vds(0, {0}, reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_TRUE(vd_ids(*service_, 0).empty());
}

}  // namespace
