// The md boot-drive functions on a fixture root with a stand-in mdadm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_info.h"
#include "client/internal/mdutil/md_state.h"
#include "client/tests/md_fixture.h"
#include "client/tests/read_text.h"
#include "platform/sim/testing/fresh_root.h"

namespace dravoctl::mdutil {
namespace {

namespace fs = std::filesystem;
using testing::MdArray;
using testing::MdFixture;
using testing::ReadText;

// The md functions run against a file tree instead of real arrays: each test lays out sysfs files,
// links and mdadm reports through the fixture, then checks the values or error texts that come
// back. The state tests go from single arrays up to drives and whole groups, whose state is drawn
// from their arrays. The configuration tests cover loading, saving and deleting, with the lock
// file and the temporary file that guard them. Some of these change file owners, which needs root.
class Md : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    // The tree sits one level below root_, which leaves room beside it for files that the code
    // under test must not touch, such as "precious".
    md_ = std::make_unique<MdFixture>(root_ / "linux");
  }
  std::unique_ptr<MdFixture> md_;
};

TEST(MdText, TrimPartitionSuffixAndKeyValues) {
  // Only NVMe names lose a "p<n>" suffix; the digit of "sda1" stays.
  EXPECT_EQ(trimPartitionSuffix("/dev/sda1"), "/dev/sda1");
  EXPECT_EQ(trimPartitionSuffix("/dev/nvme1n1p3"), "/dev/nvme1n1");
  EXPECT_EQ(trimPartitionSuffix("nvme0n1p2"), "nvme0n1");
  EXPECT_EQ(trimPartitionSuffix("nvme0n1"), "nvme0n1");
  // Three rules in one text: a line without "=" is skipped, the value starts after the first "=",
  // and a repeated key keeps its last value. An empty value still counts, so two keys remain.
  const auto pairs = parseKeyValuePair("A=1\nnoise\nB=\nA=x=y\n");
  EXPECT_EQ(pairs.at("A"), "x=y");
  EXPECT_EQ(pairs.at("B"), "");
  EXPECT_EQ(pairs.size(), 2u);
}

TEST_F(Md, ArrayStatesTable) {
  struct Case {
    const char* array_state;
    const char* degraded;
    const char* sync_completed;
    const char* state;
    std::uint64_t sync_pos;
    double sync_status;
  };
  // "inactive" gives OFFLINE. A degraded array is told apart by its sync text: "none" is DEGRADED,
  // "delayed" a pending rebuild, anything else here a running one. "1024 / 4096" gives 1024 * 100
  // / 4096 = 25 percent. A zero total or unreadable text keeps REBUILD but reports position and
  // percentage as 0, so nothing is divided by zero.
  const Case cases[] = {
      {"inactive", "1", "none", "OFFLINE", 0, 0},
      {"clean", "0", "none", "OPTIMAL", 0, 0},
      {"clean", "1", "none", "DEGRADED", 0, 0},
      {"clean", "1", "delayed", "REBUILD (pending)", 0, 0},
      {"clean", "1", "1024 / 4096", "REBUILD", 1024, 25},
      {"clean", "1", "1024 / 0", "REBUILD", 0, 0},
      {"clean", "1", "garbled", "REBUILD", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync_completed);
    // The cases share one root, so each needs its own array. "md3" gets the uuid "a3", which stays
    // within the hexadecimal digits that a uuid may hold.
    const std::string name = "md" + std::to_string(n++);
    md_->Array({name, "a" + name.substr(2), {{"nvme0n1p2", "in_sync"}}, c.array_state, c.degraded,
                c.sync_completed, "100"});
    // The lookup takes the whole path: by-id link, device name, mdadm report, then the sysfs
    // files.
    const Result<MD> md = GetMDInfoByUUID("a" + name.substr(2));
    ASSERT_TRUE(md.ok()) << md.error->message();
    EXPECT_EQ(md.value.State, c.state);
    EXPECT_EQ(md.value.SyncPos, c.sync_pos);
    EXPECT_DOUBLE_EQ(md.value.SyncStatus, c.sync_status);
    // 100 sectors of 512 bytes.
    EXPECT_EQ(md.value.Capacity, 51200u);
    EXPECT_EQ(md.value.UUID, "a" + name.substr(2));
    EXPECT_EQ(md.value.NrDevices, 1);
  }
}

// The uuid comes from the configuration file: only hexadecimal digits, ":" and "-" go into
// the by-id path, so "a/../other" cannot name another link.
TEST_F(Md, AUuidOutsideItsAlphabetIsUnreadable) {
  md_->Array({"md127", "a1", {}});
  const fs::path by_id = root_ / "linux/dev/disk/by-id";
  // With this folder in place, "md-uuid-a/../other" is a path that really resolves, to the link
  // made below. Were the slash let through, the answer would be /dev/md9 instead of an empty
  // string.
  fs::create_directories(by_id / "md-uuid-a");
  fs::create_symlink("../../md9", by_id / "other");
  for (const std::string& uuid :
       std::vector<std::string>{"a/../other", "", "a1 ", "a1\n", std::string(30000, 'a')})
    EXPECT_EQ(MdDevicePath(uuid), "") << uuid.substr(0, 12);  // a long one is no crash
  // The plain uuid still resolves, so the refusals above do not come from a broken tree.
  EXPECT_EQ(MdDevicePath("a1"), "/dev/md127");
}

TEST_F(Md, MembersAndTheirRecovery) {
  // Slot 1 has no rd link, and slot 2 says "in_sync" while its recovery start is a number.
  md_->Array({"md127", "a1", {{"nvme0n1p2", "in_sync"}, {"", ""}, {"nvme1n1p2", "in_sync", "4096"}}});
  const Result<MD> md = GetMDInfo("/dev/md127");
  ASSERT_TRUE(md.ok());
  // Devices is keyed by slot and keeps the partition; DeviceState is keyed by the whole drive,
  // with the partition suffix trimmed.
  EXPECT_EQ(md.value.Devices.at(0), "/dev/nvme0n1p2");
  EXPECT_EQ(md.value.Devices.at(1), "");
  EXPECT_EQ(md.value.DeviceState.at("/dev/nvme0n1"), "in_sync");
  // The numeric recovery start outweighs "in_sync".
  EXPECT_EQ(md.value.DeviceState.at("/dev/nvme1n1"), "rebuild");
}

TEST_F(Md, QueryFailures) {
  // "none" has letters outside the hexadecimal digits, so it yields no device path.
  EXPECT_EQ(GetMDInfoByUUID("none").error->message(), "failed to get MD id");
  EXPECT_EQ(GetMDInfo("/dev/md9").error->message(), "failed to get MD info");
  md_->Array({"md127", "a1", {}});
  // The report stays readable, so only the size step can fail.
  fs::remove(root_ / "linux/sys/devices/virtual/block/md127/size");
  EXPECT_EQ(GetMDInfo("/dev/md127").error->message(), "failed to get MD size");
  md_->Nvme("nvme0n1", "nqn.a");
  md_->Nvme("nvme0n1p1", "nqn.b");  // a partition is no drive
  md_->Nvme("nvme1n1", "nqn.b");
  EXPECT_EQ(GetNvmeDevicePath("nqn.b").value, "/dev/nvme1n1");
  EXPECT_EQ(GetNvmeDevicePath("nqn.c").error->message(), "subnqn nqn.c not found");
}

TEST_F(Md, DriveAndGroupStatesTable) {
  md_->Nvme("nvme0n1", "nqn.boot:0");
  md_->Nvme("nvme1n1", "nqn.boot:1");
  struct Case {
    const char* name;
    // The position in the outer list becomes the virtual drive's id in the group.
    std::vector<std::vector<testing::MdMember>> arrays;  // one per virtual drive
    const char* pd0;
    const char* pd1;
    const char* dg;
  };
  // A drive's state is gathered over all its group's arrays, and a bad one wins: in sync in one
  // and faulty in the other is FAILED. "writemostly" counts as ONLINE. A drive absent from a
  // readable array is OFFLINE, while an empty state is MISSING. The group is OPTIMAL with both
  // drives online, DEGRADED with one online and one failed, REBUILD with one rebuilding, and
  // OFFLINE in the two cases where neither is online.
  const Case cases[] = {
      {"both in sync", {{{"nvme0n1p2", "in_sync"}, {"nvme1n1p2", "in_sync"}}}, "ONLINE", "ONLINE",
       "OPTIMAL"},
      {"one spare, one missing", {{{"nvme0n1p2", "spare"}}}, "HOTSPARE", "OFFLINE", "OFFLINE"},
      {"in sync in one array, faulty in the other",
       {{{"nvme0n1p2", "in_sync"}, {"nvme1n1p2", "in_sync"}},
        {{"nvme0n1p3", "faulty"}, {"nvme1n1p3", "writemostly"}}},
       "FAILED", "ONLINE", "DEGRADED"},
      {"one rebuilding", {{{"nvme0n1p2", "in_sync"}, {"nvme1n1p2", "in_sync", "0"}}}, "ONLINE",
       "REBUILD", "REBUILD"},
      {"odd and empty states", {{{"nvme0n1p2", "weird"}, {"nvme1n1p2", ""}}}, "UNKNOWN", "MISSING",
       "OFFLINE"},
  };
  // The counter runs on across the cases: array names and links from earlier cases remain in the
  // root, and creating one twice would throw.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty uuid is never looked up, since the virtual drives are cleared and replaced below.
    // The group is a reference into this configuration, which therefore has to stay alive.
    dvapi::MDConfig config = MdFixture::BootGroup("");
    dvapi::MDDriveGroup& group = (*config.mutable_dg_map())[4];
    group.clear_vds();
    for (size_t i = 0; i < c.arrays.size(); ++i) {
      const std::string name = "md" + std::to_string(n++);
      md_->Array({name, "a" + name.substr(2), c.arrays[i]});
      (*group.mutable_vds())[int(i)].set_md_uuid("a" + name.substr(2));
    }
    EXPECT_EQ(GetPDState(group, "nqn.boot:0"), c.pd0);
    EXPECT_EQ(GetPDState(group, "nqn.boot:1"), c.pd1);
    EXPECT_EQ(GetDGState(group), c.dg);
  }
  // The group is copied out before the temporary configuration goes away. "gone" is no valid uuid,
  // so its array cannot be read.
  dvapi::MDDriveGroup group = MdFixture::BootGroup("gone").dg_map().at(4);
  EXPECT_EQ(GetPDState(group, "nqn.boot:0"), "MISSING");  // array unreadable
  EXPECT_EQ(GetPDState(group, "nqn.absent"), "MISSING");  // no such drive
  // With no virtual drives left, no array can speak against the drive or the group.
  group.clear_vds();
  EXPECT_EQ(GetPDState(group, "nqn.boot:0"), "ONLINE");
  EXPECT_EQ(GetDGState(group), "OPTIMAL");
}

TEST_F(Md, ConfigFileLoadSaveAndDelete) {
  // A missing file loads as an empty configuration, not as an error, so the delete below reports
  // the absent group instead of a read failure.
  const Result<dvapi::MDConfig> missing = LoadMDConfig();
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.dg_map_size(), 0);
  const MaybeError absent = DeleteMdDriveGroup(4);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->code(), 5u);
  EXPECT_EQ(absent->message(), "DG4 not found");

  dvapi::MDConfig config = MdFixture::BootGroup("a1");
  // Drive 40 is given no group, so deleting group 4 must leave it in place.
  dvapi::MDPhysicalDrive& other = (*config.mutable_pd_map())[40];
  other.set_id(40);
  // A MaybeError converts to true when it holds an error, so ASSERT_FALSE means success.
  ASSERT_FALSE(SaveMDConfig(config));
  EXPECT_EQ(fs::status(md_->ConfigFile()).permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_FALSE(DeleteMdDriveGroup(4));
  const Result<dvapi::MDConfig> left = LoadMDConfig();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value.dg_map_size(), 0);
  // Of the three drives saved, 32 and 33 belong to group 4 and go with it.
  ASSERT_EQ(left.value.pd_map_size(), 1);
  EXPECT_TRUE(left.value.pd_map().contains(40));
  EXPECT_TRUE(fs::exists(root_ / "linux/etc/dravo/dravo_md.lock"));

  // Each byte has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails. The delete then stops with code 9, distinct from the 5 of an absent group.
  MdFixture::Write(md_->ConfigFile(), "\xff\xff\xff");
  EXPECT_FALSE(LoadMDConfig().ok());
  EXPECT_EQ(DeleteMdDriveGroup(4)->code(), 9u);
}

TEST_F(Md, TheLockFileIsPrivateAndTheFolderKeepsItsMode) {
  const fs::path folder = md_->ConfigFile().parent_path();
  fs::create_directories(folder);
  // The folder exists beforehand with a narrower mode, which the save must not widen.
  fs::permissions(folder, fs::perms(0700));
  ASSERT_FALSE(SaveMDConfig(MdFixture::BootGroup("a1")));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));

  // A file any account may plant in the shared lock folder holds nothing off.
  const fs::path planted = root_ / "linux/var/lock/dravo_md.lock";
  MdFixture::Write(planted, "");
  // Another account now owns the planted file. The delete below must succeed regardless, as its
  // lock lies beside the configuration.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const fs::path lock = root_ / "linux/etc/dravo/dravo_md.lock";
  ASSERT_FALSE(DeleteMdDriveGroup(4));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0600));

  // A link in the lock's place is not followed: its target is neither created nor truncated.
  const fs::path target = root_ / "precious";
  MdFixture::Write(target, "keep");
  fs::remove(lock);
  fs::create_symlink(target, lock);
  const MaybeError refused = DeleteMdDriveGroup(4);
  ASSERT_TRUE(refused);
  // The refusal comes from opening the lock, before anything is written.
  EXPECT_TRUE(refused->message().starts_with("open ")) << refused->message();
  EXPECT_EQ(ReadText(target), "keep");
  fs::remove(lock);

  // The lock folder is everyone's: a lock file another account made is refused, and a lock
  // held by someone else is waited for only so long.
  EXPECT_EQ(DeleteMdDriveGroup(4)->code(), 5u);  // makes the lock file again
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  const MaybeError foreign = DeleteMdDriveGroup(4);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->message(), "lock " + lock.string() + ": owned by uid 65534, not by root");
  // Root gets the file back, or the owner check would refuse it before any waiting starts.
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  // flock belongs to the open file description, so this second opening blocks the delete although
  // both are in the same process.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  const MaybeError busy = DeleteMdDriveGroup(4, std::chrono::milliseconds(200));
  ::close(held);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->message(), "lock " + lock.string() + ": held by another process for 0.2 s");
  // Only the lower bound is checked, since a loaded machine may take longer than the 200 ms asked
  // for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(Md, AFailedSaveLeavesTheOldFile) {
  ASSERT_FALSE(SaveMDConfig(MdFixture::BootGroup("a1")));
  const std::string before = ReadText(md_->ConfigFile());
  // The temporary file cannot be made: a folder stands in its place.
  fs::create_directories(md_->ConfigFile().string() + ".tmp");
  // Success here means an error was returned. The new bytes go to the temporary file first, so a
  // failure at that step leaves the configuration as it was.
  EXPECT_TRUE(SaveMDConfig(dvapi::MDConfig()));
  EXPECT_EQ(ReadText(md_->ConfigFile()), before);
  // A link in the temporary file's place is not followed.
  fs::remove(md_->ConfigFile().string() + ".tmp");
  const fs::path target = root_ / "precious";
  MdFixture::Write(target, "keep");
  fs::create_symlink(target, md_->ConfigFile().string() + ".tmp");
  EXPECT_TRUE(SaveMDConfig(dvapi::MDConfig()));
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_EQ(ReadText(md_->ConfigFile()), before);
}

}  // namespace
}  // namespace dravoctl::mdutil
