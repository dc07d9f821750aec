// Physical-drive creation, deletion, describe and lists through DravoService
// on the simulated machine, from an empty configuration.
#include <cstring>

#include "server/core/tests/pd_ops_machine.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "drive_format/meta_header.h"
#include "server/base/state_names.h"
#include "server/core/config_records.h"

namespace pd_ops_test {
namespace {

using Code = grpc::StatusCode;
// 8 << 11 is 16384 sectors of 512 bytes, so 16384 * 512 = 8388608 bytes is where image_magic()
// starts to read: the metadata area follows the data directly. The same number is the size a free
// drive must report in describe().
constexpr std::uint64_t kDataSectors = 8ull << 11;  // 8 MiB of a 72 MiB namespace

// memcmp checks no length, so the string must be at least as long as kDravoMetaMagic.
// image_magic() hands over 16 bytes whatever it could read, with zeros where the read brought
// nothing.
bool holds_copy(const std::string& magic) {
  return std::memcmp(magic.data(), kDravoMetaMagic, sizeof kDravoMetaMagic) == 0;
}

class PhysicalDriveOps : public PdOpsTest {};

// create() asks for id -1 for each device, which leaves the choice to the service. With an empty
// configuration the ids then follow the order of the request, so the position in the reply, the
// drive id and the controller number agree.
TEST_F(PhysicalDriveOps, FourByNqnAndOneByPathBecomeDrivesZeroToFour) {
  const auto reply = create({nqn(0), nqn(1), nqn(2), nqn(3), disk_path("nvme4")});
  ASSERT_EQ(reply.pds_size(), 5);
  for (int i = 0; i < 5; ++i) {
    const auto& result = reply.pds(i);
    EXPECT_EQ(result.code(), 0) << result.error_message();
    EXPECT_EQ(result.pd_id(), i);
    // The fifth device was named by its interface path, yet its GUID must be the NQN: the path is
    // only a way to find the controller and does not become the identity of the drive.
    EXPECT_EQ(result.guid(), nqn(i));
    EXPECT_NE(result.pd_uuid(), 0u);
    EXPECT_EQ(owner(i), sim::ControllerOwner::Dravo);
    EXPECT_TRUE(holds_copy(image_magic(controller_id(i), kDataSectors))) << i;
  }
  // The round brackets matter: they build five elements of 10007, the creation event, while braces
  // would build the two elements 5 and 10007.
  EXPECT_EQ(event_codes(), std::vector<std::int32_t>(5, 10007));
  const dvapi::DravoConfig stored = stored_config();
  // The size has to be asserted before the lookups below, because at() on a protobuf map does not
  // survive a missing key.
  ASSERT_EQ(stored.pd_map_v3_size(), 5);
  EXPECT_EQ(stored.pd_map_v3().at(4).guid(), nqn(4));
  EXPECT_EQ(stored.pd_map_v3().at(4).pd_type(), dvapi::PDT_NVME_PCI);
  EXPECT_EQ(stored.pd_map_v3().at(4).timeout_ms(), 3000u);  // the controller's own
}

TEST_F(PhysicalDriveOps, RefusalsLeaveNoTraceWhileTheOthersAreCreated) {
  // The fake drive comes from an earlier call, so its row in the table meets an existing drive and
  // not a duplicate within one request.
  ASSERT_EQ(create({"dravo.fake:9"}).pds(0).code(), 0);
  // The machine file spells this WWID in lower case. The lookup must therefore ignore case, while
  // the message repeats the spelling of the request.
  const std::string busy = "naa.5000C500A0B1C202";
  // The order of the rows matters. The first nqn(0) is accepted and the second is refused as a
  // duplicate of the same request with FAILED_PRECONDITION, whereas a drive left by an earlier
  // request gives ALREADY_EXISTS. A good row stands last to show that the refusals before it do
  // not end the batch.
  const struct {
    std::string device;
    int code;
    std::string message;
  } cases[] = {
      {"\\\\?\\scsi#disk&ven_none#0", Code::NOT_FOUND, "Invalid device path \\\\?\\scsi#disk&ven_none#0"},
      {"nqn.test:absent", Code::NOT_FOUND, "Invalid GUID nqn.test:absent"},
      {nqn(0), 0, ""},
      {nqn(0), Code::FAILED_PRECONDITION,
       "Device nqn.test:pd0 is being created (duplicated operation)."},
      {"naa.50014EE0D5A1B001", Code::FAILED_PRECONDITION,
       "Device naa.50014EE0D5A1B001 is used by rootfs."},
      {busy, Code::FAILED_PRECONDITION, "Device " + busy + " is busy"},
      {"dravo.fake:9", Code::ALREADY_EXISTS, "Device dravo.fake:9 has already been created"},
      {"dravo.nvmeof:x", Code::FAILED_PRECONDITION, "Failed to create PD with \"dravo.nvmeof:x\""},
      {"dravo.blk:\\\\?\\scsi#disk&ven_dravo&prod_vd#1", Code::NOT_FOUND,
       "Invalid GUID dravo.blk:\\\\?\\scsi#disk&ven_dravo&prod_vd#1"},
      {nqn(1), 0, ""},
  };
  std::vector<std::string> devices;
  for (const auto& c : cases) devices.push_back(c.device);
  const auto reply = create(devices);
  ASSERT_EQ(reply.pds_size(), static_cast<int>(std::size(cases)));
  // Results are matched to requests by position, so a refused device still takes up its place in
  // the reply.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reply.pds(i).code(), cases[i].code) << cases[i].device;
    EXPECT_EQ(reply.pds(i).error_message(), cases[i].message) << cases[i].device;
    if (cases[i].code != 0) {
      EXPECT_EQ(reply.pds(i).pd_id(), -1) << cases[i].device;
      EXPECT_TRUE(log_.has("PDCreate: " + cases[i].message)) << cases[i].device;
    }
  }
  const dvapi::DravoConfig stored = stored_config();
  // Three entries remain: dravo.fake:9 from the first call, and nqn(0) and nqn(1) from the batch.
  // The duplicate row added nothing.
  ASSERT_EQ(stored.pd_map_v3_size(), 3);
  for (const auto& [id, entry] : stored.pd_map_v3())
    EXPECT_TRUE(entry.guid() == nqn(0) || entry.guid() == nqn(1) || entry.guid() == "dravo.fake:9");
}

TEST_F(PhysicalDriveOps, ThirtyThirdDriveFindsNoFreeId) {
  std::vector<std::string> fakes;
  // The names run from dravo.fake:0 to dravo.fake:32, one more than there are ids. Fake drives are
  // used because the machine has just five controllers.
  for (int i = 0; i < kMaxPdCount + 1; ++i) fakes.push_back("dravo.fake:" + std::to_string(i));
  const auto reply = create(fakes);
  ASSERT_EQ(reply.pds_size(), kMaxPdCount + 1);
  for (int i = 0; i < kMaxPdCount; ++i) EXPECT_EQ(reply.pds(i).code(), 0) << i;
  // Index 32 is the thirty-third device. It alone is refused, and the 32 before it stay created
  // and stored. The message below spells out the limit, so a change of kMaxPdCount has to change
  // that text too.
  EXPECT_EQ(reply.pds(kMaxPdCount).code(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(reply.pds(kMaxPdCount).error_message(), "Exceed max PD number: 32");
  EXPECT_EQ(stored_config().pd_map_v3_size(), kMaxPdCount);
}

TEST_F(PhysicalDriveOps, TrailingBlanksAreTrimmedAndAnEmptyListAnswersEmpty) {
  const auto reply = create({nqn(0) + " \t\r\n"});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 0);
  // The reply names the device in its trimmed form, so a caller that matches answers by reqname
  // must not expect its own blanks back.
  EXPECT_EQ(reply.pds(0).reqname(), nqn(0));
  EXPECT_EQ(create({}).pds_size(), 0);
}

TEST_F(PhysicalDriveOps, FailedBringUpHandsTheControllerBack) {
  // The failure has to be armed before the create, so that the device is found and accepted but
  // the query during its bring-up fails.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_NVME_QUERY", 1,
                                                     plat::ERROR_GEN_FAILURE, 1000);
  const auto reply = create({nqn(0)});
  ASSERT_EQ(reply.pds_size(), 1);
  // The call itself still answers OK, which create() checks by default; the failure shows only in
  // the result of the drive.
  EXPECT_EQ(reply.pds(0).code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(reply.pds(0).error_message(), "Failed to create PD with \"nqn.test:pd0\"");
  EXPECT_EQ(reply.pds(0).pd_id(), -1);
  EXPECT_EQ(owner(0), sim::ControllerOwner::Inbox);
  // config_ is the object the service was built on, so this looks at the live configuration and
  // not at the stored file. A failed drive must leave no entry there that a later commit would
  // write out.
  EXPECT_EQ(config_->pd_map_v3_size(), 0);
  EXPECT_TRUE(event_codes().empty());
}

TEST_F(PhysicalDriveOps, DeletedDriveIsWipedHandedBackAndItsIdReused) {
  ASSERT_EQ(create({nqn(0), nqn(1)}).pds(1).code(), 0);
  // The magic must be seen here first. image_magic() also returns zeros for an image it cannot
  // read, so the zeros expected after the deletion prove a wipe only because this read found a
  // copy.
  ASSERT_TRUE(holds_copy(image_magic(controller_id(0), kDataSectors)));
  EXPECT_EQ(remove({0}).failed_pds_size(), 0);
  EXPECT_EQ(image_magic(controller_id(0), kDataSectors), std::string(16, '\0'));
  EXPECT_EQ(owner(0), sim::ControllerOwner::Inbox);
  EXPECT_EQ(stored_config().pd_map_v3().count(0), 0u);
  EXPECT_EQ(event_codes(), (std::vector<std::int32_t>{10007, 10007, 10008}));
  // PD1 still exists, so 0 is the lowest free id. Another controller is used to show that the id
  // belongs to no particular drive once it is free.
  const auto again = create({nqn(2)});
  EXPECT_EQ(again.pds(0).pd_id(), 0);
}

// Steps: halt the GPU, so that no launch empties the launch lists; create a
// group and delete it, which queues its members for both; delete a former
// member: its task must hold the last reference, whatever was queued.
TEST_F(PhysicalDriveOps, ADeletedDriveLeavesTheLaunchLists) {
  ASSERT_EQ(create({nqn(0), nqn(1), nqn(2)}).pds(2).code(), 0);
  IPCPage& page = *DravoServiceTestAccess::page(*service_);
  ipc_store(page.gpu_halted, std::uint8_t{1});
  ASSERT_TRUE(create_group(dvapi::DGM_RAID5, {0, 1, 2}).ok());
  dvapi::DriveGroupDeleteRequest request;
  request.add_dg_ids(0);
  dvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(service_->DeleteDG(request, reply).ok());
  // A weak pointer watches the drive without keeping it alive. A shared one would itself be the
  // last reference and expired() could not become true.
  std::weak_ptr<DravoPhysicalDrive> former;
  {
    // The drive map is keyed by GUID and is read under the service lock. The scope ends before
    // remove() so that the lock is not held across the deletion.
    HoldServiceLock hold(*service_);
    former = DravoServiceTestAccess::drives(*service_).at(nqn(0));
  }
  ASSERT_EQ(remove({0}).failed_pds_size(), 0);
  EXPECT_TRUE(former.expired());
  // Three members were queued and one was deleted, so 3 - 1 = 2 are left: the deletion takes out
  // its own drive and leaves the others queued.
  EXPECT_EQ(DravoServiceTestAccess::pds_to_init(*service_), 2u);
  // The GPU runs again before TearDown, which expects Shutdown() to succeed.
  ipc_store(page.gpu_halted, std::uint8_t{0});
}

TEST_F(PhysicalDriveOps, DeleteRefusalsAreReportedPerId) {
  ASSERT_EQ(create({nqn(0)}).pds(0).code(), 0);
  // The ids are handled in order: the first 0 is deleted, the second 0 no longer finds it, and 7
  // was not there to begin with. Only failures are listed, hence two entries for three ids and a
  // single deletion event below.
  const auto reply = remove({0, 0, 7});
  ASSERT_EQ(reply.failed_pds_size(), 2);
  EXPECT_EQ(reply.failed_pds(0).id(), 0u);
  EXPECT_EQ(reply.failed_pds(0).code(), static_cast<std::uint32_t>(Code::NOT_FOUND));
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD0 not in dravo config");
  EXPECT_EQ(reply.failed_pds(1).error_message(), "PD7 not in dravo config");
  EXPECT_TRUE(log_.has("DeletePD: PD7 not in dravo config"));
  EXPECT_EQ(event_codes(), (std::vector<std::int32_t>{10007, 10008}));
}

// Refusals alone change nothing: neither the file nor any drive's copy is
// written again, so no new epoch tells of a change that was not made.
TEST_F(PhysicalDriveOps, ADeletionThatDeletesNothingWritesNothing) {
  ASSERT_EQ(create({nqn(0), nqn(1)}).pds(1).code(), 0);
  ASSERT_TRUE(create_group(dvapi::DGM_RAID1, {0, 1}).ok());
  // Both baselines are taken after the drives and the group exist, because creating them writes
  // the file and the drives too.
  const std::string before = stored_bytes();
  const int drive_io = driver_commands("IOCTL_PCI_INTERNAL_IO");
  EXPECT_EQ(remove({}).failed_pds_size(), 0);
  EXPECT_EQ(remove({7, 1}).failed_pds_size(), 2);  // absent, and a member
  EXPECT_TRUE(stored_bytes() == before) << "dravo.conf written again";
  EXPECT_EQ(driver_commands("IOCTL_PCI_INTERNAL_IO"), drive_io);
}

TEST_F(PhysicalDriveOps, DeletedSpareLeavesNoAssignment) {
  ASSERT_EQ(create({nqn(0)}).pds(0).code(), 0);
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  ASSERT_EQ(stored_config().hotspares_size(), 1);
  EXPECT_EQ(remove({0}).failed_pds_size(), 0);
  // The map may keep a key whose list is empty, so the test asks that each remaining entry
  // serialises to zero bytes and not that the map itself is empty.
  const dvapi::DravoConfig stored = stored_config();
  for (const auto& [dg_id, spares] : stored.hotspares())
    EXPECT_EQ(spares.ByteSizeLong(), 0u) << dg_id;
}

TEST_F(PhysicalDriveOps, DescribeAndListShowFreeAndFakeDrives) {
  ASSERT_EQ(create({nqn(0), "dravo.fake:1"}).pds(1).code(), 0);
  const auto free_drive = describe(0);
  EXPECT_EQ(free_drive.guid(), nqn(0));
  EXPECT_EQ(free_drive.dg_id(), -1);
  EXPECT_EQ(free_drive.state(), dvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(free_drive.sector_num(), kDataSectors);
  EXPECT_EQ(free_drive.serial(), "S0");
  // A drive outside a group has no rebuild limit and reports the largest 64-bit value; a member
  // reports the member size of its group instead.
  EXPECT_EQ(free_drive.rebuild_end_pos(), ~0ull);
  EXPECT_EQ(free_drive.rebuilding_dg_id(), -1);
  EXPECT_EQ(free_drive.hotspare(), "");
  const auto fake = describe(1);
  EXPECT_EQ(fake.smart_log().ByteSizeLong(), 0u);  // every field zero
  EXPECT_TRUE(fake.has_smart_log());

  dvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  // DG9 does not exist. While all is set the group id is ignored and the list succeeds; the same
  // request with all cleared must fail on it.
  request.set_dg_id(9);
  dvapi::PhysicalDriveListReply all;
  ASSERT_TRUE(service_->PhysicalDriveList(request, all).ok());
  ASSERT_EQ(all.physical_drives_size(), 2);
  EXPECT_EQ(all.physical_drives(0).guid(), "dravo.fake:1");  // GUID order
  EXPECT_EQ(all.physical_drives(1).guid(), nqn(0));

  request.set_all(false);
  dvapi::PhysicalDriveListReply none;
  const grpc::Status missing = service_->PhysicalDriveList(request, none);
  EXPECT_EQ(missing.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "DG9 not found");

  dvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(service_->PhysicalDriveListID({}, ids).ok());
  // The ids come in GUID order as well: dravo.fake:1 sorts before nqn.test:pd0, so PD1 precedes
  // PD0.
  EXPECT_EQ(std::vector<std::uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()),
            (std::vector<std::uint32_t>{1, 0}));

  dvapi::PhysicalDriveDescribeRequest absent;
  absent.set_pd_id(5);
  dvapi::PhysicalDriveDescribeReply absent_reply;
  const grpc::Status not_found = service_->PhysicalDriveDescribe(absent, absent_reply);
  EXPECT_EQ(not_found.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(not_found.error_message(), "PD5 not found");
  // Asking for an absent drive is answered but not logged, unlike a refused creation or deletion.
  EXPECT_FALSE(log_.has("PD5 not found"));
}

}  // namespace
}  // namespace pd_ops_test

namespace pd_ops_test {
namespace {

using Code = grpc::StatusCode;

// One edit and its expected outcome. The cases of a list share one service, so each starts from
// the state the previous one left behind.
struct EditCase {
  int pd_id;
  std::string attr, val;
  int code;
  std::string message;
  int state;  // afterwards; -1 not examined
};

class PhysicalDriveEdit : public PdOpsTest {
 protected:
  // Runs the cases in order; a refusal must leave dravo.conf as it was.
  void run_edits(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
      // The baseline is taken anew for each case, since an accepted edit before it may have
      // changed the file.
      const std::string before = stored_bytes();
      const grpc::Status status = edit(c.pd_id, c.attr, c.val);
      EXPECT_EQ(status.error_code(), c.code) << c.attr << " " << c.val;
      EXPECT_EQ(status.error_message(), c.message) << c.attr << " " << c.val;
      if (c.code != 0) {
        EXPECT_EQ(stored_bytes(), before) << c.attr << " " << c.val;
      }
      // Cases on an absent drive must use -1, because describe() expects its call to succeed and
      // would fail the test.
      if (c.state >= 0) {
        EXPECT_EQ(describe(c.pd_id).state(), c.state) << c.attr << " " << c.val;
      }
    }
  }
};

TEST_F(PhysicalDriveEdit, MarkersOfAFreeDriveCommitWithoutAKick) {
  ASSERT_EQ(create({nqn(0)}).pds(0).code(), 0);
  const std::uint64_t kicks_before = kicks();
  const std::string offline = "PD0 not in valid state: " + pd_state_name(dvapi::PDS_OFFLINE);
  // The marker ignores case but takes no abbreviation: OFFLINE works and off is unknown. A drive
  // already offline cannot be set offline again, and online brings it back to unconfigured good,
  // from where bad is accepted.
  run_edits({{0, "marker", "OFFLINE", 0, "", dvapi::PDS_OFFLINE},
             {0, "marker", "off", Code::INVALID_ARGUMENT, "Unknown marker", dvapi::PDS_OFFLINE},
             {0, "marker", "offline", Code::FAILED_PRECONDITION, offline, dvapi::PDS_OFFLINE},
             {0, "marker", "online", 0, "", dvapi::PDS_UNCONFIGURED_GOOD},
             {0, "marker", "bad", 0, "", dvapi::PDS_UNCONFIGURED_BAD},
             {0, "size", "1", Code::INVALID_ARGUMENT, "Unknown attribute: size", -1},
             {7, "marker", "bad", Code::NOT_FOUND, "PD7 not found", -1}});
  EXPECT_EQ(kicks(), kicks_before);
  // The bad marker is kept as the flag PDF_ERROR in the stored entry; the mask leaves any other
  // flags out of the comparison.
  EXPECT_EQ(stored_config().pd_map_v3().at(0).flags() & dvapi::PDF_ERROR,
            static_cast<std::uint32_t>(dvapi::PDF_ERROR));
}

TEST_F(PhysicalDriveEdit, MarkersOfAMemberKickTheGpu) {
  ASSERT_EQ(create({nqn(0), nqn(1), nqn(2)}).pds(2).code(), 0);
  ASSERT_TRUE(create_group(dvapi::DGM_RAID5, {0, 1, 2}).ok());
  const std::uint64_t kicks_before = kicks();
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  EXPECT_EQ(describe(1).state(), dvapi::PDS_OFFLINE);
  // Exactly one kick per accepted marker: the count rises by 1 for offline and by 1 more for
  // online. For a free drive the same edits leave it unchanged.
  EXPECT_EQ(kicks(), kicks_before + 1);
  ASSERT_TRUE(edit(1, "marker", "online").ok());
  EXPECT_EQ(kicks(), kicks_before + 2);
  // Any active state is accepted here, so the test does not depend on which one the member returns
  // to.
  EXPECT_TRUE(pd_state_is_active(describe(1).state()));
  EXPECT_EQ(stored_config().pd_map_v3().at(1).flags() & dvapi::PDF_DISABLED, 0u);
}

TEST_F(PhysicalDriveEdit, HotSpareAssignments) {
  ASSERT_EQ(create({nqn(0), nqn(1), nqn(2), nqn(3)}).pds(3).code(), 0);
  ASSERT_TRUE(create_group(dvapi::DGM_RAID5, {0, 1, 2}).ok());
  const std::string member = "PD1 not in valid state: " + pd_state_name(dvapi::PDS_ONLINE);
  // In "0,9" only DG0 exists. One valid id is enough: the edit succeeds, drops the 9 and replaces
  // the global assignment, so describe() then shows "0".
  run_edits({{3, "hotspare", "global", 0, "", dvapi::PDS_UNCONFIGURED_GOOD},
             {3, "hotspare", "0,9", 0, "", dvapi::PDS_UNCONFIGURED_GOOD},
             {1, "hotspare", "global", Code::FAILED_PRECONDITION, member, dvapi::PDS_ONLINE}});
  EXPECT_EQ(describe(3).hotspare(), "0");
  // A list with no id that parses whole and names a group leaves the spare as it was.
  const auto no_valid_id = [](const std::string& val) {
    return EditCase{3, "hotspare", val, Code::INVALID_ARGUMENT, "Invalid DG ID for hotspare: " + val,
                    dvapi::PDS_UNCONFIGURED_GOOD};
  };
  // Each value must be refused as a whole: "0abc" may not pass as 0, and 4294967296, which is
  // 2^32, may not wrap to 0 in 32 bits, as either would name the existing DG0.
  run_edits({no_valid_id("9"), no_valid_id(""), no_valid_id("abc"), no_valid_id("0abc"),
             no_valid_id("4294967296, 9")});
  EXPECT_EQ(describe(3).hotspare(), "0");
  EXPECT_TRUE(log_.has("Invalid DG ID for hotspare: 0abc"));
  EXPECT_TRUE(log_.has("Invalid DG ID for hotspare: 9"));
  ASSERT_TRUE(edit(3, "hotspare", "0x0").ok());  // the base follows the form
  EXPECT_EQ(describe(3).hotspare(), "0");

  ASSERT_TRUE(edit(3, "marker", "bad").ok());
  const std::string bad = "PD3 not in valid state: " + pd_state_name(dvapi::PDS_UNCONFIGURED_BAD);
  EXPECT_EQ(edit(3, "hotspare", "global").error_message(), bad);
  // A bad drive cannot be given a new assignment, but its old one can still be cleared, so "none"
  // has to skip the state check that refuses "global".
  ASSERT_TRUE(edit(3, "hotspare", "none").ok());
  EXPECT_EQ(describe(3).hotspare(), "");
  const dvapi::DravoConfig stored = stored_config();
  for (const auto& [dg_id, spares] : stored.hotspares())
    EXPECT_EQ(spares.ByteSizeLong(), 0u) << dg_id;
}

TEST_F(PhysicalDriveEdit, LocatingStartsAndStops) {
  ASSERT_EQ(create({nqn(0)}).pds(0).code(), 0);
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  EXPECT_TRUE(describe(0).is_locating());
  // Locating is stored as a flag of the drive and not just held in memory.
  EXPECT_NE(stored_config().pd_map_v3().at(0).flags() & dvapi::PDF_LOCATING, 0u);
  const std::string before = stored_bytes();
  const grpc::Status unknown = edit(0, "locating", "maybe");
  EXPECT_EQ(unknown.error_code(), Code::INVALID_ARGUMENT);
  EXPECT_EQ(unknown.error_message(), "Unknown value: maybe");
  EXPECT_EQ(stored_bytes(), before);
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  EXPECT_FALSE(describe(0).is_locating());
}

TEST_F(PhysicalDriveEdit, MemberDescribedWithItsGroup) {
  ASSERT_EQ(create({nqn(0), nqn(1), nqn(2)}).pds(2).code(), 0);
  ASSERT_TRUE(create_group(dvapi::DGM_RAID5, {0, 1, 2}).ok());
  const auto member = describe(1);
  EXPECT_EQ(member.dg_id(), 0);
  {
    // group() may be called only by a holder of the service lock. describe() is called before the
    // lock is taken, and its copy is compared here with the live group.
    HoldServiceLock hold(*service_);
    EXPECT_EQ(member.rebuild_end_pos(), group(0).member_sectors());
    EXPECT_EQ(member.dg_state(), group(0).state());
  }

  dvapi::PhysicalDriveListRequest request;
  // The two filters add up instead of narrowing each other: one free fake drive plus three members
  // of DG0 makes four.
  request.set_free(true);
  request.set_dg_id(0);
  ASSERT_EQ(create({"dravo.fake:3"}).pds(0).code(), 0);
  dvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(service_->PhysicalDriveList(request, listed).ok());
  EXPECT_EQ(listed.physical_drives_size(), 4);  // the free one and the members of DG0
}

}  // namespace
}  // namespace pd_ops_test
