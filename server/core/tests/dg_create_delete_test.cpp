// CreateDG and DeleteDG through DravoService on the simulated machine: groups
// reach the record, the driver and the control page, refusals change nothing,
// and deletions release members, spares and the driver's group.
#include <cstring>
#include <functional>

#include "platform/sim/driver/command_codes.h"
#include "server/core/tests/dg_ops_machine.h"

namespace {

using namespace dg_ops_test;

// 4 KiB of a controller's namespace.
std::vector<std::uint8_t> device_bytes(int i, std::uint64_t offset) {
  std::vector<std::uint8_t> bytes(4096);
  sim::Machine::get().controller("nvme" + std::to_string(i))->image().read(offset, bytes.data(), bytes.size());
  return bytes;
}
void scribble(int i, std::uint64_t offset) {
  const std::vector<std::uint8_t> bytes(4096, 0xA5);
  sim::Machine::get().controller("nvme" + std::to_string(i))->image().write(offset, bytes.data(), bytes.size());
}

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Steps: partition-table bytes on four drives, create RAID5 over them, check
// the reply, record, event, driver, page and wiped bytes, then restart.
TEST_F(DriveGroupOps, Raid5OverFourDrivesReachesDriverPageAndRestart) {
  start_service();
  for (int i = 0; i < 4; ++i) {
    scribble(i, 0);
    scribble(i, kDeviceBytes - 4096);
  }
  dvapi::DriveGroupCreateReply reply;
  ASSERT_OK(create(dvapi::DGM_RAID5, {0, 1, 2, 3}, &reply));

  EXPECT_EQ(reply.dg_id(), 0);
  const dvapi::DravoConfig stored = stored_config();
  ASSERT_EQ(stored.dg_map().count(0), 1u);
  EXPECT_EQ(reply.dg_uuid(), stored.dg_map().at(0).uuid());
  EXPECT_NE(reply.dg_uuid(), 0u);
  EXPECT_EQ(stored.dg_map().at(0).physical_drives_map().size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stored.pd_map_v3().at(i).dg_id(), 0);
  ASSERT_EQ(events(20009).size(), 1u);
  EXPECT_EQ(events(20009)[0].event_keys.at("dg_id"), "0");

  const sim::DriverState driver = sim::storage_driver()->state();
  ASSERT_EQ(driver.groups.size(), 1u);
  EXPECT_EQ(driver.groups[0].dg_id, 0u);
  ASSERT_EQ(driver.groups[0].members.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(driver.groups[0].members[i].slot, static_cast<std::uint16_t>(drive(i)->pd_slot()));
  EXPECT_EQ(ipc_load(page().current_dg_slots[0].member_count), 4);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(all_zero(device_bytes(i, 0)));
    EXPECT_TRUE(all_zero(device_bytes(i, kDeviceBytes - 4096)));
    EXPECT_EQ(drive(i)->state(), dvapi::PDS_ONLINE);
  }

  DravoService& again = restart_service();
  HoldServiceLock hold(again);
  ASSERT_EQ(Access::groups(again).count(0), 1u);
  EXPECT_EQ(Access::groups(again).at(0)->uuid(), reply.dg_uuid());
  EXPECT_EQ(Access::groups(again).at(0)->members().size(), 4u);
}

// Steps: flag three drives as having no metadata area and mark both ends of
// each; a RAID5 over them wipes the primary tables only, as nothing of such a
// drive is known to lie behind its data sectors.
TEST_F(DriveGroupOps, DrivesWithoutAMetadataAreaKeepTheirTail) {
  start_service();
  for (int i = 4; i < 7; ++i) {
    const auto pd = drive(i);
    {
      HoldServiceLock hold(*service_);
      pd->set_flags(pd->flags() | dvapi::PDF_NO_METADATA);
    }
    scribble(i, 0);
    scribble(i, kDeviceBytes - 4096);
  }
  ASSERT_OK(create(dvapi::DGM_RAID5, {4, 5, 6}));
  for (int i = 4; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(all_zero(device_bytes(i, 0)));
    EXPECT_FALSE(all_zero(device_bytes(i, kDeviceBytes - 4096)));
  }
}

// Each row's refusal leaves the groups, the members and dravo.conf as they
// were. Fixture state: DG0 = RAID1 of PD0 and PD1, PD1 also a spare, PD2 a
// global spare, and entry PD8 naming a drive that does not exist.
TEST_F(DriveGroupOps, RefusalsChangeNothing) {
  start_service();
  ASSERT_OK(create(dvapi::DGM_RAID1, {0, 1}));
  {
    const auto one = drive(1), two = drive(2);
    HoldServiceLock hold(*service_);
    Access::hotspares(*service_).add(one, {-1});
    Access::hotspares(*service_).add(two, {-1});
  }
  ASSERT_EQ(config_add_pd(live_config(), "nqn.test:absent", dvapi::PDT_NVME_PCI, 0, -1,
                          20000, 0, 0),
            8);
  auto fail_driver = [](const char* command) {
    return [command] {
      sim::storage_driver()->knobs().failures().fail_nth(command, 1, plat::ERROR_GEN_FAILURE);
    };
  };
  struct Case {
    int mode;
    std::vector<std::uint32_t> ids;
    grpc::StatusCode code;
    std::string text;
    bool logged;
    std::function<void()> arm = {};
  };
  const Case cases[] = {
      {dvapi::DGM_RAID0, {9}, grpc::StatusCode::NOT_FOUND, "Failed to get PD9 guid", true},
      {dvapi::DGM_RAID0, {3, 8}, grpc::StatusCode::NOT_FOUND, "PD8 not in physical_drives", true},
      {dvapi::DGM_RAID0, {}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID0: 0", true},
      {dvapi::DGM_RAID6, {3, 4, 5}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3", true},
      {dvapi::DGM_RAID10, {3, 4, 5}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3", true},
      {dvapi::DGM_RAID10, {3, 4, 5, 6, 7}, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 5", true},
      {9, {3, 4, 5}, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 3",
       true},
      {dvapi::DGM_RAID5, {3, 0, 4}, grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 guid nqn.test:svc0 not in valid state: online", true},
      {dvapi::DGM_RAID5, {3, 2, 4}, grpc::StatusCode::FAILED_PRECONDITION,
       "PD2 guid nqn.test:svc2 is hotspare", true},
      {dvapi::DGM_RAID5, {3, 4, 1}, grpc::StatusCode::FAILED_PRECONDITION,
       "PD1 guid nqn.test:svc1 not in valid state: online", true},
      {dvapi::DGM_RAID5, {3, 4, 3}, grpc::StatusCode::INVALID_ARGUMENT, "PD3 listed more than once",
       true},
      {dvapi::DGM_RAID5, {3, 4, 5}, grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT",
       true, fail_driver("IOCTL_PCI_INTERNAL_IO")},
      {dvapi::DGM_RAID5, {3, 4, 5}, grpc::StatusCode::UNAVAILABLE,
       "Failed to create DG1 in kernel module", true, fail_driver("IOCTL_DG_CREATE")},
  };
  const std::string conf = conf_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.arm) c.arm();
    const grpc::Status status = create(c.mode, c.ids);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_EQ(log_.has("CreateDG: " + c.text), c.logged);
    EXPECT_EQ(conf_bytes(), conf);
    EXPECT_EQ(group_count(), 1u);
    EXPECT_EQ(live_config().dg_map().size(), 1u);
    EXPECT_EQ(events(20009).size(), 1u);
    for (int i = 3; i < kDrives; ++i) {
      EXPECT_EQ(drive(i)->state(), dvapi::PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(drive(i)->dg_id(), -1);
      EXPECT_EQ(live_config().pd_map_v3().at(i).dg_id(), -1);
    }
  }
  EXPECT_TRUE(log_.has("Restore PD3 state"));
  EXPECT_EQ(ipc_load(page().pending_dg_slots[1].member_count), 0);

  // A fifth group is refused before any id is looked at.
  for (std::uint32_t id : {3u, 4u, 5u}) ASSERT_OK(create(dvapi::DGM_RAID0, {id}));
  const grpc::Status fifth = create(dvapi::DGM_RAID0, {99});
  EXPECT_EQ(fifth.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(fifth.error_message(), "Only support four DGs currently");
  EXPECT_FALSE(log_.has("Only support four DGs currently"));
  EXPECT_FALSE(log_.has("PD99"));
}

TEST_F(DriveGroupOps, NewGroupTakesTheLowestFreeId) {
  start_service();
  for (std::uint32_t id : {0u, 1u, 2u}) ASSERT_OK(create(dvapi::DGM_RAID0, {id}));
  ASSERT_OK(remove({1}));
  dvapi::DriveGroupCreateReply reply;
  ASSERT_OK(create(dvapi::DGM_RAID0, {3}, &reply));
  EXPECT_EQ(reply.dg_id(), 1);
  EXPECT_EQ(stored_config().dg_map().at(1).physical_drives_map().at(0), nqn(3));
}

struct Failed {
  std::uint32_t id;
  std::uint32_t code;
  std::string text;
  bool operator==(const Failed&) const = default;
};
std::vector<Failed> failures(const dvapi::DriveGroupDeleteReply& reply) {
  std::vector<Failed> out;
  for (const auto& f : reply.failed_dgs()) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

// Steps: DG0 with a dedicated spare, delete [0, 7]: DG0 goes from the map,
// the record, the spares and the driver; its members are free; 7 is listed.
TEST_F(DriveGroupOps, DeleteReleasesMembersSparesAndDriverGroup) {
  start_service();
  ASSERT_OK(create(dvapi::DGM_RAID1, {0, 1}));
  {
    const auto spare = drive(2);
    HoldServiceLock hold(*service_);
    Access::hotspares(*service_).add(spare, {0});
    Access::hotspares(*service_).save();
    service_->KickGpuThread(false);  // nothing queued yet: no destroy
  }
  ASSERT_EQ(driver_requests(sim::driver::kDgDestroy), 0u);

  dvapi::DriveGroupDeleteReply reply;
  ASSERT_OK(remove({0, 7}, &reply));
  EXPECT_EQ(failures(reply), (std::vector<Failed>{{7, 5, "DG7 not found"}}));
  EXPECT_TRUE(log_.has("warning DeleteDG: DG7 not found"));

  EXPECT_EQ(group_count(), 0u);
  const dvapi::DravoConfig stored = stored_config();
  EXPECT_TRUE(stored.dg_map().empty());
  for (const auto& [dg_id, spares] : stored.hotspares()) EXPECT_NE(dg_id, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(drive(i)->state(), dvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(stored.pd_map_v3().at(i).dg_id(), -1);
  }
  ASSERT_EQ(events(20010).size(), 1u);
  EXPECT_EQ(events(20010)[0].event_keys.at("dg_id"), "0");
  EXPECT_EQ(driver_requests(sim::driver::kDgDestroy), 1u);
  EXPECT_TRUE(sim::storage_driver()->state().groups.empty());
  EXPECT_EQ(ipc_load(page().current_dg_slots[0].member_count), 0);
}

TEST_F(DriveGroupOps, DeleteRefusalsAndRepeats) {
  start_service();
  ASSERT_OK(create(dvapi::DGM_RAID1, {0, 1}));
  ASSERT_OK(create(dvapi::DGM_RAID0, {2}));
  {
    HoldServiceLock hold(*service_);
    DravoDriveGroup& with_vd = group(1);
    const auto vd = config_add_vd(live_config(), with_vd, with_vd.used_blocks(), 16);
    ASSERT_TRUE(vd);
    ASSERT_TRUE(with_vd.create_vd(*vd));
  }

  // Only failures: nothing committed, no kick.
  const std::string conf = conf_bytes();
  const std::uint64_t wanted = ipc_load(page().wanted_version);
  dvapi::DriveGroupDeleteReply refused;
  ASSERT_OK(remove({1, 5}, &refused));
  EXPECT_EQ(failures(refused),
            (std::vector<Failed>{{1, 9, "DG1 still has 1VD(s)"}, {5, 5, "DG5 not found"}}));
  EXPECT_TRUE(log_.has("warning DeleteDG: DG1 still has 1VD(s)"));
  EXPECT_EQ(conf_bytes(), conf);
  EXPECT_EQ(ipc_load(page().wanted_version), wanted);

  // A repeat answers as if the group were gone: one event, one destroy.
  dvapi::DriveGroupDeleteReply repeated;
  ASSERT_OK(remove({0, 0}, &repeated));
  EXPECT_EQ(failures(repeated), (std::vector<Failed>{{0, 5, "DG0 not found"}}));
  EXPECT_EQ(events(20010).size(), 1u);
  EXPECT_EQ(driver_requests(sim::driver::kDgDestroy), 1u);
  EXPECT_EQ(ipc_load(page().wanted_version), wanted + 1);
}

}  // namespace
