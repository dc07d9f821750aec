// Member replacement through DravoService on the simulated machine: a RAID5
// group of pd0..pd2 (nvme0..nvme2), pd3 free, and new devices nvme4 (as large
// as the members: their share plus the 64 MiB reserve) and an added nvme5
// (one sector short of that).
#include <functional>

#include "server/core/tests/pd_ops_machine.h"
#include "server/base/state_names.h"
#include "server/core/config_records.h"

namespace pd_ops_test {
namespace {

using Code = grpc::StatusCode;


// Drives 0 to 3 are created in SetUp and the first three become group 0, so PD1 is the member the
// tests replace and PD3 is a drive outside the group. Controllers 4 and 5 stay without a drive
// object until a replacement asks for them.
class DriveReplace : public PdOpsTest {
 protected:
  std::string machine_text() const override {
    YAML::Node machine = YAML::Load(kPdOpsMachine);
    // 72 MiB is 75497472 bytes; one 512-byte sector less gives 75496960. After the 64 MiB reserve
    // that leaves 16383 sectors, where a member needs 16384.
    machine["nvme"]["controllers"].push_back(YAML::Load(
        R"({id: nvme5, pci: "0000:26:00.0", slot: 6, serial: "S5", nqn: "nqn.test:pd5", size: 75496960})"));
    return YAML::Dump(machine);
  }

  void SetUp() override {
    PdOpsTest::SetUp();
    ASSERT_EQ(create({nqn(0), nqn(1), nqn(2), nqn(3)}).pds(3).code(), 0);
    ASSERT_TRUE(create_group(dvapi::DGM_RAID5, {0, 1, 2}).ok());
  }

  // The GUIDs of the group's members, in member order.
  std::vector<std::string> members() DRAVO_EXCLUDES(service_lock) {
    // The GUIDs are copied out under the lock, so callers can compare them after it is released.
    HoldServiceLock hold(*service_);
    std::vector<std::string> guids;
    for (const auto& member : group(0).members()) guids.push_back(member->guid());
    return guids;
  }
};

// Each case must fail with its exact code and text, and after all of them the stored
// configuration, the member order and the owner of controller 4 must be as they were.
TEST_F(DriveReplace, RefusalsChangeNothing) {
  // PD1 has to be offline first, or its cases would stop at the state check and never reach the
  // device checks. PD2 stays online for the case that expects that very refusal.
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  const std::string scsi = disk_path("scsi0");
  const std::string nvme = pd_type_name(dvapi::PDT_NVME_PCI);
  const struct {
    int old_id;
    std::string device;
    int code;
    std::string message;
    // Tells whether the refusal must also appear in the log behind "PDReplace: ". The false cases
    // check that it does not, which works because no two cases share a message.
    bool logged;
  } cases[] = {
      {1, "\\\\?\\scsi#disk&ven_none#0", Code::NOT_FOUND,
       "Not found device path \\\\?\\scsi#disk&ven_none#0", true},
      {1, "nqn.test:absent", Code::NOT_FOUND, "Not found device guid nqn.test:absent", true},
      {1, "naa.5000C500A0B1C202", Code::FAILED_PRECONDITION, "Device naa.5000C500A0B1C202 is busy",
       true},
      {9, nqn(4), Code::NOT_FOUND, "PD9 not found", false},
      {1, scsi, Code::UNAVAILABLE,
       "New device " + scsi + " type " + pd_type_name(dvapi::PDT_SCSI) + " not match PD1 type " + nvme,
       true},
      {3, nqn(4), Code::FAILED_PRECONDITION,
       "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
       "\"create\" desired PD",
       false},
      {1, nqn(5), Code::FAILED_PRECONDITION,
       "New device nqn.test:pd5 is too small (16383 < 16384)", true},
      {2, nqn(4), Code::FAILED_PRECONDITION, "PD2 not in FAILED|OFFLINE|MISSING state", false},
  };
  {
    HoldServiceLock hold(*service_);
    ASSERT_EQ(group(0).member_sectors(), 16384u);
  }
  // Taken after the marker edit, which may itself change the stored configuration; the comparison
  // below then covers the refused replacements alone.
  const std::string before = stored_bytes();
  for (const auto& c : cases) {
    const grpc::Status status = replace(c.old_id, c.device);
    EXPECT_EQ(status.error_code(), c.code) << c.device;
    EXPECT_EQ(status.error_message(), c.message) << c.device;
    EXPECT_EQ(log_.has("PDReplace: " + c.message), c.logged) << c.device;
  }
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1), nqn(2)}));
  // Several cases name controller 4 and are refused for reasons on the old drive's side, so the
  // controller must not have been taken from the inbox driver.
  EXPECT_EQ(owner(4), sim::ControllerOwner::Inbox);
}

// A successful replacement changes the GUID behind PD1 but keeps its id, UUID, group and position,
// both in the running service and in the stored configuration.
TEST_F(DriveReplace, NewDriveTakesTheOldIdUuidAndPlace) {
  const std::uint64_t old_uuid = describe(1).uuid();
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  const std::uint64_t kicks_before = kicks();
  // The trailing newline must not become part of the name: the GUID checked below is the bare one.
  ASSERT_TRUE(replace(1, nqn(4) + "\n").ok());  // exactly the members' share plus the reserve
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(4), nqn(2)}));
  const auto replaced = describe(1);
  EXPECT_EQ(replaced.guid(), nqn(4));
  EXPECT_EQ(replaced.uuid(), old_uuid);
  EXPECT_EQ(replaced.dg_id(), 0);
  EXPECT_GT(kicks(), kicks_before);
  // The two controllers swap owners: the removed drive goes back to the inbox driver and the new
  // one is now held by dravo.
  EXPECT_EQ(owner(1), sim::ControllerOwner::Inbox);
  EXPECT_EQ(owner(4), sim::ControllerOwner::Dravo);
  const dvapi::DravoConfig stored = stored_config();
  // The new GUID has to stand in both records, the drive's own entry and the group's member map; a
  // change to only one would leave them contradicting each other.
  EXPECT_EQ(stored.pd_map_v3().at(1).guid(), nqn(4));
  EXPECT_EQ(stored.dg_map().at(0).physical_drives_map().at(1), nqn(4));
  EXPECT_TRUE(log_.has("PD1: Replace with nqn.test:pd4 successfully"));
}

// A new drive that cannot be brought up, or that counts fewer data sectors
// once it exists than its device showed before, gives its place back.
TEST_F(DriveReplace, FailedOrShortNewDrivePutsTheOldDriveBack) {
  const auto old = describe(1);
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  // Read after the marker edit, so that the later comparison of PDF_DISABLED is against the
  // offline drive's flags and not those from before.
  const std::uint32_t old_flags = stored_config().pd_map_v3().at(1).flags();
  // The first fault makes creating the new drive fail. The second lets the device pass the size
  // check made beforehand, at 16384 sectors, and then has the driver report 16000 for the created
  // drive, so the refusal comes after the old drive has already given up its place.
  const struct {
    const char* name;
    std::function<void()> fault;
    int code;
    std::string message;
  } cases[] = {
      {"bring-up fails",
       [] {
         sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_NVME_QUERY", 1,
                                                            plat::ERROR_GEN_FAILURE, 1000);
       },
       Code::FAILED_PRECONDITION, "Failed to create PD with \"nqn.test:pd4\""},
      {"the driver counts less",
       [] { sim::storage_driver()->knobs().set_facts(nqn(4), {.capacity_sectors = 16000}); },
       Code::FAILED_PRECONDITION, "New device nqn.test:pd4 is too small (16000 < 16384)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const grpc::Status status = replace(1, nqn(4));
    // The faults stay armed until replace has returned, so the old drive is put back under them
    // too. They are cleared here so that neither the checks nor the next case run with them.
    sim::storage_driver()->knobs().failures().clear();
    sim::storage_driver()->knobs().set_facts(nqn(4), {});
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1), nqn(2)}));
    const auto back = describe(1);
    EXPECT_EQ(back.guid(), nqn(1));
    EXPECT_EQ(back.uuid(), old.uuid());
    EXPECT_EQ(back.dg_id(), 0);
    const dvapi::PhysicalDriveConfig stored = stored_config().pd_map_v3().at(1);
    EXPECT_EQ(stored.guid(), nqn(1));
    EXPECT_EQ(stored.uuid(), old.uuid());
    EXPECT_EQ(stored.timeout_ms(), 3000u);
    EXPECT_EQ(stored.flags() & dvapi::PDF_DISABLED, old_flags & dvapi::PDF_DISABLED);
    // Still four entries: the failed drive leaves no record of its own beside the restored one.
    EXPECT_EQ(stored_config().pd_map_v3_size(), 4);
    EXPECT_EQ(owner(4), sim::ControllerOwner::Inbox);
  }
  // One recovery line per case, so the old drive was put back through the recovery path both times
  // and not spared by an early refusal.
  EXPECT_EQ(log_.count("error PDReplace: Replace failed, trying to recover previous PD nqn.test:pd1"),
            2);
  EXPECT_TRUE(log_.has("PDReplace: New device nqn.test:pd4 is too small (16000 < 16384)"));
}

// A member that came back shorter than its share (its copy places now lie in
// its member data) is refused every way back in, and nothing is written.
TEST_F(DriveReplace, ShrunkMemberStaysOutOfItsGroup) {
  // The capacity is changed while no service runs, so the next start is what meets the shorter
  // drive: 16000 sectors against a share of 16384.
  stop_service();
  sim::storage_driver()->knobs().set_facts(nqn(1), {.capacity_sectors = 16000});
  start_service();
  ASSERT_EQ(describe(1).state(), dvapi::PDS_OFFLINE);
  // Taken after the restart, so anything the start itself stored is not counted against the
  // refused edit.
  const std::string before = stored_bytes();
  const grpc::Status status = edit(1, "marker", "online");
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "PD1 is too small (16000 < 16384)");
  EXPECT_EQ(describe(1).state(), dvapi::PDS_OFFLINE);
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_EQ(members(), (std::vector<std::string>{nqn(0), nqn(1), nqn(2)}));
  sim::storage_driver()->knobs().set_facts(nqn(1), {});
}

// A service that was constructed but not initialized must turn down each drive operation with the
// same status and leave the checked replies empty.
TEST_F(DriveReplace, EveryOperationAnswersUnavailableBeforeInitialize) {
  stop_service();
  driver_ = OpenDriverInterface();
  config_ = get_config();
  // Assigned to service_ because the edit and replace helpers used below go through that member.
  service_ = std::make_shared<DravoService>(driver_, config_, ResourceUpdateNotifier::GetInstance(), 8);
  // The text is compared as well as the code, since UNAVAILABLE is also the answer to a drive type
  // mismatch in a replacement.
  const auto not_ready = [](const grpc::Status& status) {
    return status.error_code() == Code::UNAVAILABLE && status.error_message() == "Service not activated";
  };
  dvapi::PhysicalDriveCreateParameter create_parameter;
  // The requests name drives and devices that the machine really has, so a refusal cannot be put
  // down to a bad argument.
  create_parameter.add_nvme_devs(nqn(4));
  create_parameter.add_pd_ids(-1);
  dvapi::PhysicalDriveCreateReply create_reply;
  EXPECT_TRUE(not_ready(service_->PDCreate(create_parameter, create_reply)));
  EXPECT_EQ(create_reply.pds_size(), 0);
  dvapi::PhysicalDriveDeleteParameter delete_parameter;
  delete_parameter.add_pd_ids(3);
  dvapi::PhysicalDriveDeleteReply delete_reply;
  EXPECT_TRUE(not_ready(service_->DeletePD(delete_parameter, delete_reply)));
  EXPECT_EQ(delete_reply.failed_pds_size(), 0);
  dvapi::PhysicalDriveDescribeReply describe_reply;
  EXPECT_TRUE(not_ready(service_->PhysicalDriveDescribe({}, describe_reply)));
  EXPECT_FALSE(describe_reply.has_physical_drive_detail());
  dvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  dvapi::PhysicalDriveListReply list_reply;
  EXPECT_TRUE(not_ready(service_->PhysicalDriveList(all, list_reply)));
  EXPECT_EQ(list_reply.physical_drives_size(), 0);
  dvapi::PhysicalDriveListIDReply ids_reply;
  EXPECT_TRUE(not_ready(service_->PhysicalDriveListID({}, ids_reply)));
  EXPECT_EQ(ids_reply.pd_ids_size(), 0);
  EXPECT_TRUE(not_ready(edit(3, "locating", "start")));
  EXPECT_TRUE(not_ready(replace(1, nqn(4))));
  service_.reset();  // never initialised: nothing to shut down
}

}  // namespace
}  // namespace pd_ops_test
