// The VD queries of DravoService on the simulated machine: list filters, the
// ids of one group, and what a description holds.
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/tests/vd_ops_machine.h"

namespace {

using vd_test::kRaid1;
using vd_test::kRaid10;
using vd_test::kRaid5;
using Ids = std::vector<std::pair<int, int>>;  // (DG id, VD id)

// VDs 0 and 1 on the RAID5 group, VD 0 on each of the others.
class VdQueries : public vd_test::VdMachineTest {
 protected:
  // VD ids are counted per group, so three groups each have a VD 0. That lets the filter tests
  // tell a group id from a VD id.
  void SetUp() override {
    VdMachineTest::SetUp();
    start_with_free_drives();
    create_groups();
    ASSERT_EQ(create_vd_ok(kRaid5, 12288), 0);
    ASSERT_EQ(create_vd_ok(kRaid5, 12288), 1);
    ASSERT_EQ(create_vd_ok(kRaid10, 16384), 0);
    ASSERT_EQ(create_vd_ok(kRaid1, 4096), 0);
  }
};

// An empty id list places no limit on that side, and all overrides both lists. listed holds the
// expected pairs in the order the reply must give them.
struct ListCase {
  const char* name;
  std::vector<int> dg_ids;
  std::vector<int> vd_ids;
  bool all;
  Ids listed;
};

// Shows the case name in failure output in place of the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class VdListFilter : public VdQueries, public ::testing::WithParamInterface<ListCase> {};

TEST_P(VdListFilter, ListsTheMatchesInIdOrder) {
  const ListCase& c = GetParam();
  dvapi::VirtualDriveListRequest request;
  for (const int id : c.dg_ids) request.add_dg_ids(id);
  for (const int id : c.vd_ids) request.add_vd_ids(id);
  request.set_all(c.all);
  dvapi::VirtualDriveListReply reply;
  ASSERT_TRUE(service_->VirtualDriveList(request, reply).ok());
  Ids listed;
  for (const auto& entry : reply.virtual_drives()) listed.emplace_back(entry.dg_id(), entry.vd_id());
  EXPECT_EQ(listed, c.listed);
  // Ids that match nothing are left out silently and not reported as failed, which the
  // UnknownGroupSkipped case relies on.
  EXPECT_EQ(reply.failed_vd_ids_size(), 0);
}

// Group and VD filters must both match. In AllIgnoresTheIds they would select DG1/VD1, which does
// not exist, so the four entries can only come from all. UnknownGroupSkipped asks for group 3,
// which does not exist, and for group 0 twice, and still gets each VD of group 0 once.
INSTANTIATE_TEST_SUITE_P(
    VdQueries, VdListFilter,
    ::testing::Values(
        ListCase{"NoFilter", {}, {}, false, {{0, 0}, {0, 1}, {1, 0}, {2, 0}}},
        ListCase{"GroupAndVd", {1}, {0}, false, {{1, 0}}},
        ListCase{"VdOfEveryGroup", {}, {0}, false, {{0, 0}, {1, 0}, {2, 0}}},
        ListCase{"AllIgnoresTheIds", {1}, {1}, true, {{0, 0}, {0, 1}, {1, 0}, {2, 0}}},
        ListCase{"UnknownGroupSkipped", {3, 0, 0}, {}, false, {{0, 0}, {0, 1}}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(VdQueries, AListEntryCarriesTheVdsValues) {
  dvapi::VirtualDriveListRequest request;
  request.add_dg_ids(kRaid5);
  request.add_vd_ids(1);
  dvapi::VirtualDriveListReply reply;
  ASSERT_TRUE(service_->VirtualDriveList(request, reply).ok());
  ASSERT_EQ(reply.virtual_drives_size(), 1);
  const dvapi::VirtualDriveAbstract& entry = reply.virtual_drives(0);
  // 12,288 bytes in blocks of 4,096 make 3.
  EXPECT_EQ(entry.block_num(), 3u);
  EXPECT_EQ(entry.state(), dvapi::DGS_OPTIMAL);
  // Taken after the query has returned; the remaining values are compared with the live VD, which
  // needs the lock.
  HoldServiceLock hold(*service_);
  EXPECT_EQ(entry.uuid(), vd(kRaid5, 1).uuid());
  EXPECT_EQ(entry.dev_path(), vd(kRaid5, 1).get_dev_path());
  EXPECT_TRUE(entry.dev_path().starts_with(R"(\\.\PHYSICALDRIVE)")) << entry.dev_path();
  EXPECT_TRUE(entry.name().empty());
}

// Unlike VirtualDriveDescribe, which answers NOT_FOUND, an unknown group here gives an OK status
// and an empty list, so a caller cannot tell it from a group without VDs.
TEST_F(VdQueries, ListIdAnswersTheGroupsIdsAndNothingForAnUnknownGroup) {
  dvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(kRaid5);
  dvapi::VirtualDriveListIDReply reply;
  ASSERT_TRUE(service_->VirtualDriveListID(request, reply).ok());
  EXPECT_EQ(std::vector<std::uint32_t>(reply.vd_ids().begin(), reply.vd_ids().end()),
            (std::vector<std::uint32_t>{0, 1}));
  request.set_dg_id(9);
  // A fresh reply, so ids left from the first call cannot affect the count.
  dvapi::VirtualDriveListIDReply none;
  ASSERT_TRUE(service_->VirtualDriveListID(request, none).ok());
  EXPECT_EQ(none.vd_ids_size(), 0);
}

TEST_F(VdQueries, DescribeRefusesAnUnknownGroupOrVd) {
  dvapi::VirtualDriveDescribeRequest request;
  // No VD id is set yet, so it reads as 0. The group is missing, and the refusal names only the
  // group.
  request.set_dg_id(3);
  dvapi::VirtualDriveDescribeReply reply;
  grpc::Status status = service_->VirtualDriveDescribe(request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG3 not found");
  EXPECT_EQ(log_.count("warning VirtualDriveDescribe: DG3 not found"), 1);
  request.set_dg_id(kRaid10);
  request.set_vd_id(4);
  status = service_->VirtualDriveDescribe(request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG1/VD4 not found");
  EXPECT_EQ(log_.count("warning VirtualDriveDescribe: DG1/VD4 not found"), 1);
}

// A RAID5 group with VDs 0 and 1, started again with members pulled.
class VdDescribeStoredGroup : public vd_test::VdMachineTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a refused
  // call the caller gets an empty description and the test goes on, already marked as failed. The
  // result is a copy, so it outlives the reply.
  dvapi::VirtualDriveInfo describe(int vd_id) {
    dvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(0);
    request.set_vd_id(vd_id);
    dvapi::VirtualDriveDescribeReply reply;
    const grpc::Status status = service_->VirtualDriveDescribe(request, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.virtual_drive();
  }
};

// Only the listed fields are filled: the serial stays empty though the VD has one.
// Steps: VDs 0 and 1 on a new RAID5 group; stop the server cleanly, pull a
// member and start again.
TEST_F(VdDescribeStoredGroup, ADegradedGroupsVdShowsStateThreeAndNoSerial) {
  start_with_free_drives();
  create_group(dvapi::DGM_RAID5, {0, 1, 2, 3}, kRaid5);
  ASSERT_EQ(create_vd_ok(kRaid5, 12288), 0);
  ASSERT_EQ(create_vd_ok(kRaid5, 12288), 1);
  // The server is stopped cleanly and destroyed before the drive is pulled and the process
  // singletons are restarted, so the new service reads everything from what was stored and finds
  // the member missing at start-up.
  ASSERT_TRUE(service_->Shutdown());
  service_.reset();
  machine().controller("nvme3")->set_present(false);
  restart_process_singletons();
  ASSERT_EQ(make_service().Initialize(), 0);
  const dvapi::VirtualDriveInfo info = describe(1);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.vd_id(), 1);
  // Three of the four members are left, enough for RAID5 to keep running its VDs, so the
  // description is still full.
  EXPECT_EQ(info.state(), dvapi::DGS_DEGRADED);
  EXPECT_TRUE(info.serial().empty());
  HoldServiceLock hold(*service_);
  // Shows that the VD does have a serial, so the empty field above is one the description leaves
  // out.
  EXPECT_FALSE(vd(0, 1).serial().empty());
  EXPECT_EQ(info.nqn(), vd(0, 1).nqn());
  EXPECT_EQ(info.model(), "ZTR0001");
  EXPECT_EQ(info.uuid(), vd(0, 1).uuid());
  EXPECT_EQ(info.block_num(), vd(0, 1).block_count());
  EXPECT_TRUE(info.fw_rev().empty());
  EXPECT_TRUE(info.name().empty());
}

TEST_F(VdDescribeStoredGroup, AVdNotStartedShowsNoDisk) {
  store_raid5_configuration();
  // With two of the RAID5 members gone the VDs cannot start. The description still succeeds, as
  // describe() checks, and gives "N/A" where the disk path would be.
  machine().controller("nvme2")->set_present(false);
  machine().controller("nvme3")->set_present(false);
  ASSERT_EQ(make_service().Initialize(), 0);
  EXPECT_EQ(describe(0).dev_path(), "N/A");
}

}  // namespace
