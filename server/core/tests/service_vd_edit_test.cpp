// VD edit through DravoService on the simulated machine: every refusal with
// its status, text, log level and prefix, the detach of a stored pair, and
// the first-arrival preparations of a VD's disk.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/machine/machine.h"
#include "server/core/tests/vd_ops_machine.h"
#include "server/base/state_names.h"

namespace {

using vd_test::kBlock;
using vd_test::kRaid1;
using vd_test::kRaid5;

// Calls EditVD directly in process and drops the reply, so the tests judge an edit by its status,
// the log and the state left behind. force defaults to false, so a detach that leaves it out must
// flush the cache first.
grpc::Status edit(DravoService& service, int dg_id, int vd_id, const std::string& attr,
                  const std::string& value, bool force = false) {
  dvapi::VirtualDriveEditRequest request;
  request.set_dg_id(dg_id);
  request.set_vd_id(vd_id);
  request.set_attr(attr);
  request.set_value(value);
  request.set_force(force);
  dvapi::VirtualDriveEditReply reply;
  return service.EditVD(request, reply);
}

// VD 0 and VD 1 of 12,288 bytes on the RAID5 group, and VD 0 of 1 GiB on the RAID1 group.
class EditVd : public vd_test::VdMachineTest {
 protected:
  // The ids are asserted because the tests name their VDs by fixed numbers: RAID5 VD 0 is the one
  // edited, RAID5 VD 1 the cache that is too small, RAID1 VD 0 the one that is large enough.
  void SetUp() override {
    VdMachineTest::SetUp();
    start_with_free_drives();
    create_groups();
    ASSERT_EQ(create_vd_ok(kRaid5, 12288), 0);
    ASSERT_EQ(create_vd_ok(kRaid5, 12288), 1);
    // Exactly 1 GiB, the smallest size the stripe cache limit lets through, so the cases using
    // this VD get past the size check and reach the later refusals.
    ASSERT_EQ(create_vd_ok(kRaid1, 1073741824), 0);
    // With the paths stored, finding a VD by its path opens no disk. The open fault of
    // CacheDiskCannotBeOpened therefore hits the open of the cache disk and is not used up by the
    // search.
    VdOpsTestAccess::store_disk_paths(*service_);
  }
};

// Which path a case names, found once the VDs exist.
enum class Value { kText, kOwnPath, kSmallVdPath, kLargeVdPath };

// One refused edit. A case of kind kText sends text as it stands; for the other kinds text is
// empty and the test fills in a disk path, which is known only once the VDs exist.
struct EditCase {
  const char* name;
  std::string attr;
  Value value;
  std::string text;  // the value for kText
  bool open_fault;   // the large VD's disk refuses to open
  grpc::StatusCode code;
  std::string message;  // "{value}" stands for the value sent
  // Holds level and prefix together, since the refusals log under both "Edit VD: " and "EditVD: ".
  std::string log;      // the line before the message
};

// GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
// struct's bytes.
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class EditVdRefusal : public EditVd, public ::testing::WithParamInterface<EditCase> {};

// Steps: edit RAID5 VD 0 as the case says; check status, text and log line;
// nothing stored or paired changed.
TEST_P(EditVdRefusal, RefusesWithItsTextAndChangesNothing) {
  const EditCase& c = GetParam();
  std::string value = c.text;
  if (c.value == Value::kOwnPath) value = vd_path(kRaid5, 0);
  if (c.value == Value::kSmallVdPath) value = vd_path(kRaid5, 1);
  if (c.value == Value::kLargeVdPath) value = vd_path(kRaid1, 0);
  // Armed after the paths are read and just before the edit, so the first CreateFile on this disk
  // from here on is the edit's own.
  if (c.open_fault)
    machine().disk(sim::driver::vd_disk_id(kRaid1, 0))->faults().fail_nth("CreateFile", 1,
                                                                          plat::ERROR_ACCESS_DENIED);
  // The whole file is compared byte for byte afterwards, so a refusal that rewrote the
  // configuration in any way would show.
  const std::string file = conf_bytes();

  const grpc::Status status = edit(*service_, kRaid5, 0, c.attr, value);
  std::string message = c.message;
  // 7 is the length of "{value}". Cases without the placeholder keep their message unchanged.
  if (const auto at = message.find("{value}"); at != std::string::npos)
    message.replace(at, 7, value);
  EXPECT_EQ(status.error_code(), c.code) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
  EXPECT_EQ(log_.count(c.log + message), 1) << c.log + message;
  EXPECT_EQ(conf_bytes(), file);
  // vd() and the pairing maps need the service lock, which is taken only after EditVD has
  // returned.
  HoldServiceLock hold(*service_);
  EXPECT_EQ(vd(kRaid5, 0).attached_cache(), nullptr);
  EXPECT_TRUE(DravoServiceTestAccess::stripe_cache_users(*service_).empty());
}

constexpr auto kPrecondition = grpc::StatusCode::FAILED_PRECONDITION;

// The cases also pin the order of the checks. OwnPath names VD 0, which at 12,288 bytes is under 1
// GiB too, yet gets the "self" text, so that check comes before the size. The last two cases send
// the same path, and the open fault alone changes the answer: the open comes before the verdict
// that the disk is no DRAVO virtual drive. The attribute must match exactly, in letter case and
// without a trailing blank.
INSTANTIATE_TEST_SUITE_P(
    EditVd, EditVdRefusal,
    ::testing::Values(
        EditCase{"AttributeLetterCase", "StripeCache", Value::kText, "none", false,
                 grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute StripeCache",
                 "error Edit VD: "},
        EditCase{"AttributeTrailingBlank", "stripecache ", Value::kText, "none", false,
                 grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute stripecache ",
                 "error Edit VD: "},
        EditCase{"DetachWithoutCache", "stripecache", Value::kText, "none", false,
                 grpc::StatusCode::NOT_FOUND, "No stripe cache configured", "error EditVD: "},
        EditCase{"OwnPath", "stripecache", Value::kOwnPath, "", false, kPrecondition,
                 "Cannot add self as the stripe cache", "error Edit VD: "},
        EditCase{"UnknownPath", "stripecache", Value::kText, R"(\\.\PHYSICALDRIVE99)", false,
                 kPrecondition, R"(Failed to find the corresponding VD of \\.\PHYSICALDRIVE99)",
                 "error Edit VD: "},
        EditCase{"VdUnder1GiB", "stripecache", Value::kSmallVdPath, "", false, kPrecondition,
                 "sripe cache cannot be smaller than 1 GiB", "error EditVD: "},
        EditCase{"VdDiskIsNoDeviceMapperPath", "stripecache", Value::kLargeVdPath, "", false,
                 kPrecondition, "{value} is not a DRAVO virtual drive", "error EditVD: "},
        EditCase{"CacheDiskCannotBeOpened", "stripecache", Value::kLargeVdPath, "", true,
                 kPrecondition, "Failed to open {value}: Permission denied", "error EditVD: "}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// The group is looked up before the VD, and the text names what was missing: "DG3" alone for the
// group, "DG0/VD5" for a VD in a group that exists. The groups here are 0 to 2, and RAID5 holds
// VDs 0 and 1.
TEST_F(EditVd, AnUnknownGroupOrVdIsNotFound) {
  grpc::Status status = edit(*service_, 3, 0, "stripecache", "none");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG3 not found");
  EXPECT_EQ(log_.count("warning EditVD: DG3 not found"), 1);
  status = edit(*service_, kRaid5, 5, "stripecache", "none");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG0/VD5 not found");
  EXPECT_EQ(log_.count("warning EditVD: DG0/VD5 not found"), 1);
}

// Steps: clean a started VD's disk written whole; its head and tail tables
// are zero, the middle kept. Then the write-back record turns both caches on.
TEST_F(EditVd, ThePreparationsCleanTheLayoutAndTurnTheCachesOn) {
  // With 24 blocks, 0 to 5 and 19 to 23 must be zeroed and the 13 blocks from 6 to 18 kept, so
  // both borders of the cleaned areas fall inside the disk.
  constexpr std::uint64_t kBlocks = 24;  // 6 blocks of tables at the head, 5 at the tail
  ASSERT_EQ(create_vd_ok(kRaid5, kBlocks * kBlock), 2);
  // The fixture stored the paths before this VD existed, so they are stored again to include it.
  VdOpsTestAccess::store_disk_paths(*service_);
  const std::string path = vd_path(kRaid5, 2);
  // A non-zero pattern over the whole disk, so a zero read back can only come from the cleaning.
  std::vector<std::uint8_t> data(kBlocks * kBlock, 0xA5);
  ASSERT_EQ(disk_raw_io(path, data.data(), 0, kBlocks * kBlock, false), 0);

  VdOpsTestAccess::clean(*service_, kRaid5, 2);
  std::vector<std::uint8_t> back(kBlocks * kBlock);
  ASSERT_EQ(disk_raw_io(path, back.data(), 0, kBlocks * kBlock, true), 0);
  for (std::uint64_t block = 0; block < kBlocks; ++block) {
    const bool table = block < 6 || block >= kBlocks - 5;
    EXPECT_EQ(back[block * kBlock], table ? 0 : 0xA5) << block;
    // Checking the last byte as well as the first catches a table area that starts or ends partway
    // through a block.
    EXPECT_EQ(back[block * kBlock + kBlock - 1], table ? 0 : 0xA5) << block;
  }

  const std::string disk = sim::driver::vd_disk_id(kRaid5, 2);
  // Both caches are switched off first; otherwise the checks below could pass without the call
  // doing anything.
  ASSERT_EQ(machine().set_disk_cache(disk, false, false), 0);
  VdOpsTestAccess::enable_write_back(*service_, kRaid5, 2);
  EXPECT_TRUE(machine().disk_state(disk).read_cache);
  EXPECT_TRUE(machine().disk_state(disk).write_cache);
}

TEST_F(EditVd, ADiskThatCannotBeOpenedGivesOnlyTheDebugLine) {
  const std::string path = vd_path(kRaid5, 0);
  const std::string disk = sim::driver::vd_disk_id(kRaid5, 0);
  ASSERT_EQ(machine().set_disk_cache(disk, false, false), 0);
  // The fault covers two opens in a row, one for each preparation below, which is why the debug
  // line is expected twice. ERROR_ACCESS_DENIED is the 5 in that line.
  machine().disk(disk)->faults().fail_nth("CreateFile", 1, plat::ERROR_ACCESS_DENIED, 2);
  VdOpsTestAccess::clean(*service_, kRaid5, 0);
  VdOpsTestAccess::enable_write_back(*service_, kRaid5, 0);
  EXPECT_EQ(log_.count("debug failed to open devpath[" + path + "] for DG0/VD0 LastError=5"), 2);
  EXPECT_FALSE(log_.has("Clean VD failed"));
  EXPECT_FALSE(log_.has("Enable disk wb failed"));
  // Still off, as set above: a failed open ends the preparation before it touches the cache
  // setting.
  EXPECT_FALSE(machine().disk_state(disk).write_cache);
}

// The stored RAID5 group with VD 0 as the stripe cache of VD 1.
class EditVdStripeCache : public vd_test::VdMachineTest {
 protected:
  void SetUp() override {
    VdMachineTest::SetUp();
    store_raid5_configuration(/*stripe_cache=*/true);
    ASSERT_EQ(make_service().Initialize(), 0);
    HoldServiceLock hold(*service_);
    // Guards the tests below: without a pair made at start-up, a detach would have nothing to
    // dissolve. The addresses are compared, so the link must point at the group's own VD object.
    ASSERT_EQ(vd(0, 1).attached_cache(), &vd(0, 0));
  }
};

TEST_F(EditVdStripeCache, DetachWithForceDissolvesThePairAndStoresNoCache) {
  ASSERT_EQ(stored_vd(0, 1)->cache_dg_vd_id(), 0);
  const grpc::Status status = edit(*service_, 0, 1, "stripecache", "none", /*force=*/true);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The cache is DG0/VD0, stored as 0 before the edit. As 0 names a real VD, "no cache" has to be
  // stored as -1.
  EXPECT_EQ(stored_vd(0, 1)->cache_dg_vd_id(), -1);
  HoldServiceLock hold(*service_);
  // The pair is recorded in four places, a link in each VD and two maps in the service, and all
  // four must be cleared together.
  EXPECT_EQ(vd(0, 1).attached_cache(), nullptr);
  EXPECT_EQ(vd(0, 0).cached_vd(), nullptr);
  EXPECT_TRUE(DravoServiceTestAccess::stripe_caches(*service_).empty());
  EXPECT_TRUE(DravoServiceTestAccess::stripe_cache_users(*service_).empty());
}

// Without force the cache must flush first, which no cache device here can.
TEST_F(EditVdStripeCache, DetachWithoutForceFailsAndChangesNothing) {
  // The failed flush must leave the pair whole, both in dravo.conf and in memory, so the file is
  // kept for comparison and the link and map are checked below.
  const std::string file = conf_bytes();
  const grpc::Status status = edit(*service_, 0, 1, "stripecache", "none");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to remove stripe cache");
  EXPECT_EQ(log_.count("error EditVD: Failed to remove stripe cache"), 1);
  EXPECT_EQ(conf_bytes(), file);
  HoldServiceLock hold(*service_);
  EXPECT_EQ(vd(0, 1).attached_cache(), &vd(0, 0));
  EXPECT_EQ(DravoServiceTestAccess::stripe_cache_users(*service_).size(), 1u);
}

// Two members pulled: the group cannot run its VDs.
class EditVdOfflineGroup : public vd_test::VdMachineTest {
 protected:
  void SetUp() override {
    VdMachineTest::SetUp();
    store_raid5_configuration();
    // RAID5 survives the loss of one member but not two. The configuration is stored while all
    // drives are present, and they are pulled before Initialize, so the service starts with the
    // group already short.
    machine().controller("nvme2")->set_present(false);
    machine().controller("nvme3")->set_present(false);
    ASSERT_EQ(make_service().Initialize(), 0);
  }
};

TEST_F(EditVdOfflineGroup, AttachIsRefusedBeforeAnyVdIsSearched) {
  std::string state;
  {
    // The lock is held only while the state name is read and is released before the edit. Taking
    // the name from the VD keeps the expected text in step with its real state.
    HoldServiceLock hold(*service_);
    state = dg_state_name(vd(0, 0).get_state());
  }
  // No VD has this path, and on a running group it gives "Failed to find the corresponding VD".
  // Getting the state text instead shows that the state is checked first.
  const grpc::Status status = edit(*service_, 0, 0, "stripecache", R"(\\.\PHYSICALDRIVE99)");
  EXPECT_EQ(status.error_code(), kPrecondition);
  EXPECT_EQ(status.error_message(), "DG0/VD0 not in active state: " + state);
  EXPECT_EQ(log_.count("error EditVD: DG0/VD0 not in active state: " + state), 1);
  EXPECT_FALSE(log_.has("Failed to find the corresponding VD"));
}

}  // namespace
