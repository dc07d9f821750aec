// Virtual-drive creation through DravoService on the simulated machine: sizes
// and their refusals, the stored identity, the driver's view, the
// first-arrival flags, and data through two VDs of one group.
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/tests/vd_ops_machine.h"
#include "server/base/state_names.h"
#include "server/drive/vd_identity.h"

namespace {

using vd_test::kBlock;
using vd_test::kRaid1;
using vd_test::kRaid10;
using vd_test::kRaid5;
using Flags = VdOpsTestAccess;

// Each test starts with a running service whose three groups (kRaid5, kRaid1, kRaid10) hold no VDs
// yet, so the first VD made in any of them gets id 0.
class CreateVd : public vd_test::VdMachineTest {
 protected:
  // The order matters: the base builds the machine, the service then starts with unassigned
  // drives, and only after that can the groups be made from them.
  void SetUp() override {
    VdMachineTest::SetUp();
    start_with_free_drives();
    create_groups();
  }
};

// One row of the size table. A refusal is checked through `message`, a success through `blocks`;
// `align_line` is checked in both, since a request can be rounded first and refused afterwards.
struct SizeCase {
  const char* name;
  int dg_id;
  std::uint64_t size;
  bool all_size;
  grpc::StatusCode code;
  const char* message;      // for a refusal; "{free}" stands for the group's free bytes
  std::uint64_t blocks;     // for a success; 0: all the free blocks
  const char* align_line;   // the info line expected, or nullptr for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class CreateVdSize : public CreateVd, public ::testing::WithParamInterface<SizeCase> {};

// Steps: create with the case's size; check the reply, the VD's block count
// and offset, the align line and, for a refusal, that nothing was stored.
TEST_P(CreateVdSize, RoundsOrRefuses) {
  const SizeCase& c = GetParam();
  // Stays 0 for the unknown group, where at() would throw; that case's expected message has no
  // {free} to fill in.
  std::uint64_t free_blocks = 0;
  {
    // The free count has to be read before the creation changes it, and the inner scope releases
    // the lock before create_vd goes through the service.
    HoldServiceLock hold(*service_);
    const DriveGroupMap& groups = DravoServiceTestAccess::groups(*service_);
    if (groups.count(c.dg_id) != 0) free_blocks = groups.at(c.dg_id)->free_blocks();
  }
  // The stored configuration is captured before the call, so that a refusal can be shown to have
  // left it the same byte for byte.
  const std::string file = conf_bytes();
  dvapi::VirtualDriveCreateReply reply;
  const grpc::Status status = create_vd(c.dg_id, c.size, c.all_size, false, &reply);

  ASSERT_EQ(status.error_code(), c.code) << status.error_message();
  // A case without an align line must log no rounding at all, whatever the numbers; a case with
  // one must log exactly that line once.
  const bool any_align = log_.has("Align VD size from");
  if (c.align_line) {
    EXPECT_EQ(log_.count(std::string("info ") + c.align_line), 1) << c.align_line;
  } else {
    EXPECT_FALSE(any_align);
  }
  if (!status.ok()) {
    std::string message = c.message;
    // The free bytes depend on how the group was laid out, so they are filled in at run time. The
    // 6 is the length of "{free}"; messages without the placeholder are compared as they stand.
    if (const auto at = message.find("{free}"); at != std::string::npos)
      message.replace(at, 6, std::to_string(free_blocks * kBlock));
    EXPECT_EQ(status.error_message(), message);
    EXPECT_EQ(log_.count("error CreateVD: " + message), 1);
    EXPECT_EQ(conf_bytes(), file);
    HoldServiceLock hold(*service_);
    // Every group is searched, not just the requested one, so a VD put into the wrong group would
    // also be noticed.
    for (const auto& [dg_id, dg] : DravoServiceTestAccess::groups(*service_))
      EXPECT_TRUE(dg->vds().empty()) << dg_id;
    return;
  }
  HoldServiceLock hold(*service_);
  DravoDriveGroup& dg = group(c.dg_id);
  // A 0 in the table means the whole free count, so the free_blocks() check below then expects
  // exactly nothing left.
  const std::uint64_t blocks = c.blocks ? c.blocks : free_blocks;
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_EQ(vd(c.dg_id, 0).block_count(), blocks);
  EXPECT_EQ(dg.free_blocks(), free_blocks - blocks);
  const auto stored = stored_vd(c.dg_id, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->block_num(), blocks);
  EXPECT_EQ(stored->uuid(), reply.vd_uuid());
}

// Sizes round up to a whole row of data blocks. RAID5 over four members has three data blocks a
// row, so 10000 bytes become 12288, or 3 blocks; the RAID10 row has four, giving 16384; RAID1 has
// one, giving 12288. The oversize request rounds to 325521 rows, 4000002048 bytes, yet the refusal
// names the 4000000001 asked for. Near 2^64 the logged rounded size is 0, and the request must
// still be refused rather than pass as one that fits.
INSTANTIATE_TEST_SUITE_P(
    CreateVd, CreateVdSize,
    ::testing::Values(
        SizeCase{"Raid5RoundsToARow", kRaid5, 10000, false, grpc::StatusCode::OK, "", 3,
                 "Align VD size from 10000 bytes to 12288 bytes"},
        SizeCase{"Raid5WholeRowUnchanged", kRaid5, 12288, false, grpc::StatusCode::OK, "", 3,
                 nullptr},
        SizeCase{"Raid10RowIsEveryMember", kRaid10, 10000, false, grpc::StatusCode::OK, "", 4,
                 "Align VD size from 10000 bytes to 16384 bytes"},
        SizeCase{"Raid1RowIsOneBlock", kRaid1, 10000, false, grpc::StatusCode::OK, "", 3,
                 "Align VD size from 10000 bytes to 12288 bytes"},
        SizeCase{"AllSizeTakesTheFreeCountUnrounded", kRaid5, 0, true, grpc::StatusCode::OK, "", 0,
                 nullptr},
        SizeCase{"OversizeNamesTheRequestedSize", kRaid5, 4000000001ull, false,
                 grpc::StatusCode::RESOURCE_EXHAUSTED,
                 "DG0: No enough size, free = {free}, need = 4000000001",
                 0, "Align VD size from 4000000001 bytes to 4000002048 bytes"},
        SizeCase{"SizeNearTwoToTheSixtyFourDoesNotWrap", kRaid5, UINT64_MAX - 100, false,
                 grpc::StatusCode::RESOURCE_EXHAUSTED,
                 "DG0: No enough size, free = {free}, need = 18446744073709551515", 0,
                 "Align VD size from 18446744073709551515 bytes to 0 bytes"},
        SizeCase{"ZeroSize", kRaid5, 0, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
                 "DG0: No enough size, free = 0", 0, nullptr},
        SizeCase{"UnknownGroup", 3, 4096, false, grpc::StatusCode::NOT_FOUND, "DG3 not found", 0,
                 nullptr}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Steps: create 10000 bytes on the RAID5 group; check the stored identity
// against the group's members, the driver's VD and its disk, event 30002,
// the flags, and that no kick happened.
TEST_F(CreateVd, StoresTheIdentityAndStartsTheVdInTheDriver) {
  const std::uint64_t wanted = DravoServiceTestAccess::page(*service_)->wanted_version;
  std::uint64_t head = 0;  // the skipped head stripe
  {
    HoldServiceLock hold(*service_);
    // With no VD in the group yet, the used count is already the offset at which the first VD must
    // begin.
    head = group(kRaid5).used_blocks();
  }
  dvapi::VirtualDriveCreateReply reply;
  ASSERT_TRUE(create_vd(kRaid5, 10000, false, false, &reply).ok());

  const auto stored = stored_vd(kRaid5, 0);
  ASSERT_TRUE(stored);
  // The serial is recomputed here independently: the RAID mode, the four member NQNs in order,
  // then "03", hashed with 64-bit FNV-1a. A change in the order or content of these parts changes
  // the serial, and with it the NQN.
  std::string text = std::to_string(dvapi::DGM_RAID5);
  for (int i = 0; i < 4; ++i) text += service_test::nqn(i);
  text += "0" + std::to_string(3);
  // Sixteen hex digits and the terminating NUL. The zero padding keeps the serial at full length
  // even when the hash has leading zeros.
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX",
                static_cast<unsigned long long>(fnv1a_64(text)));
  EXPECT_EQ(stored->serial(), serial);
  EXPECT_EQ(stored->model(), "ZTR0001");
  EXPECT_EQ(stored->nqn(), std::string("nqn.2021-01.com.ostrevo:ZTR0001") + serial);
  EXPECT_EQ(stored->fw_rev(), "0.01");
  EXPECT_EQ(stored->cache_dg_vd_id(), -1);
  // Only the low six bits have a fixed value; the full number is compared with the one the reply
  // gave.
  EXPECT_EQ(stored->uuid() & 0x3F, 2u);
  EXPECT_EQ(stored->uuid(), reply.vd_uuid());
  EXPECT_EQ(stored->block_offset(), head);
  EXPECT_TRUE(stored->name().empty());

  // The snapshot is kept in a named variable so that it outlives the pointer driver_vd returns for
  // the checks below.
  const sim::DriverState state = sim::storage_driver()->state();
  const sim::DriverState::Vd* started = driver_vd(state, kRaid5, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->nqn, stored->nqn());
  EXPECT_EQ(started->size_blocks, 3u);
  EXPECT_EQ(started->offset_blocks, head);
  EXPECT_TRUE(vd_disk_state(kRaid5, 0).number.has_value());
  {
    HoldServiceLock hold(*service_);
    EXPECT_TRUE(vd(kRaid5, 0).started());
  }

  const std::vector<EventRecord> created = events(30002);
  ASSERT_EQ(created.size(), 1u);
  // Comparing whole maps also rejects extra keys, and the ids are expected as text, not numbers.
  EXPECT_EQ(created[0].event_keys, (std::map<std::string, std::string>{{"dg_id", "0"},
                                                                       {"vd_id", "0"}}));
  // The write cache wish is set for a new VD regardless of force clean; the clean wish is absent
  // because this creation passed false.
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, kRaid5, 0));
  EXPECT_FALSE(Flags::clean_on_arrival(*service_, kRaid5, 0));
  EXPECT_EQ(DravoServiceTestAccess::page(*service_)->wanted_version, wanted) << "a VD does not kick the GPU thread";
}

}  // namespace

namespace {

// A RAID1 row is one block, so eight one-block VDs need no rounding and use little space. The
// ninth can then fail only on the count, which the free-space check at the end confirms.
TEST_F(CreateVd, ANinthVdIsRefusedWhileSpaceIsFree) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(create_vd_ok(kRaid1, kBlock), i);
  const grpc::Status ninth = create_vd(kRaid1, kBlock);
  EXPECT_EQ(ninth.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(ninth.error_message(), "DG2: Exceed max VD number 8");
  HoldServiceLock hold(*service_);
  EXPECT_GT(group(kRaid1).free_blocks(), 0u);
  EXPECT_EQ(group(kRaid1).vds().size(), 8u);
}

// Steps: VDs 0, 1, 2; delete 2; the next VD is 2 again, placed where VD 1
// ends, which is where the deleted one lay.
TEST_F(CreateVd, TheNextVdAfterADeletionTakesTheFreedIdAndBlocks) {
  // Each VD is two rows, 6 blocks. If the first starts at block h, VD 1 starts at h + 6 and VD 2
  // at h + 12, which is also where the replacement must start.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(create_vd_ok(kRaid5, 2 * 12288), i);
  std::uint64_t freed_offset = 0;
  {
    HoldServiceLock hold(*service_);
    // Saved as a plain number, because the VD it comes from is deleted next.
    freed_offset = vd(kRaid5, 2).block_offset();
  }
  dvapi::VirtualDriveDeleteReply deleted;
  ASSERT_TRUE(delete_vds(kRaid5, {2}, deleted).ok());
  ASSERT_EQ(deleted.failed_vds_size(), 0);

  // The replacement is half the size of the deleted VD, so its offset has to follow from where VD
  // 1 ends, not from an equal-sized gap.
  ASSERT_EQ(create_vd_ok(kRaid5, 12288), 2);
  {
    HoldServiceLock hold(*service_);
    const DravoVirtualDrive& vd1 = vd(kRaid5, 1);
    EXPECT_EQ(vd(kRaid5, 2).block_offset(), vd1.block_offset() + vd1.block_count());
    EXPECT_EQ(vd(kRaid5, 2).block_offset(), freed_offset);
  }
  EXPECT_EQ(stored_vd(kRaid5, 2)->block_offset(), freed_offset);
  const sim::DriverState state = sim::storage_driver()->state();
  const sim::DriverState::Vd* started = driver_vd(state, kRaid5, 2);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->offset_blocks, freed_offset);
}

// Steps: one VD with force clean, one without; then one whose driver
// creation fails by the knob: OK, listed, not started, its clean wish gone.
TEST_F(CreateVd, FlagsFollowForceCleanAndADriverRefusalDropsTheCleanWish) {
  ASSERT_EQ(create_vd_ok(kRaid5, 12288, /*force_clean=*/true), 0);
  ASSERT_EQ(create_vd_ok(kRaid5, 12288, /*force_clean=*/false), 1);
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, kRaid5, 0));
  EXPECT_TRUE(Flags::clean_on_arrival(*service_, kRaid5, 0));
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, kRaid5, 1));
  EXPECT_FALSE(Flags::clean_on_arrival(*service_, kRaid5, 1));

  // Armed after the first two creations have succeeded, so the failure hits the driver call of the
  // third VD.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_VD_CREATE", 1,
                                                     plat::ERROR_GEN_FAILURE);
  dvapi::VirtualDriveCreateReply reply;
  const grpc::Status status = create_vd(kRaid5, 12288, false, /*force_clean=*/true, &reply);
  // A driver failure does not fail the request: the VD stays in the group and in the stored
  // configuration, merely not started.
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.vd_id(), 2);
  {
    HoldServiceLock hold(*service_);
    EXPECT_FALSE(vd(kRaid5, 2).started());
  }
  EXPECT_FALSE(driver_vd(sim::storage_driver()->state(), kRaid5, 2));
  EXPECT_TRUE(stored_vd(kRaid5, 2));
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, kRaid5, 2));
  // This differs from creation in an offline group, where the clean wish is kept although the VD
  // is not started either.
  EXPECT_FALSE(Flags::clean_on_arrival(*service_, kRaid5, 2));
  EXPECT_EQ(events(30002).size(), 3u);

  dvapi::VirtualDriveListReply listed;
  ASSERT_TRUE(service_->VirtualDriveList({}, listed).ok());
  ASSERT_EQ(listed.virtual_drives_size(), 3);
  EXPECT_EQ(listed.virtual_drives(2).vd_id(), 2);
  EXPECT_EQ(listed.virtual_drives(2).dev_path(), "N/A");
}

// Steps: write each VD of the RAID5 group whole with its own pattern
// through its disk; read both back; their driver ranges lie back to back.
TEST_F(CreateVd, TwoVdsOfOneGroupKeepTheirDataApart) {
  // Eight full rows, 98304 bytes or 24 blocks, so neither VD is rounded and the second must start
  // 24 blocks after the first.
  constexpr std::uint64_t kBytes = 8 * 12288;
  ASSERT_EQ(create_vd_ok(kRaid5, kBytes), 0);
  ASSERT_EQ(create_vd_ok(kRaid5, kBytes), 1);
  const sim::DriverState state = sim::storage_driver()->state();
  const sim::DriverState::Vd* first = driver_vd(state, kRaid5, 0);
  const sim::DriverState::Vd* second = driver_vd(state, kRaid5, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->offset_blocks, first->offset_blocks + first->size_blocks);

  // The bytes depend on both block and VD: VD 0 starts with 0 and its second block with 7, while
  // VD 1 starts with 0x55. Swapped blocks and swapped VDs therefore both show up.
  auto pattern = [](int vd_id) {
    std::vector<std::uint8_t> bytes(kBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>((i / kBlock) * 7 + vd_id * 0x55 + i);
    return bytes;
  };
  // Both VDs are written before either is read; reading VD 0 straight after its own write would
  // miss damage done by writing VD 1.
  for (int id = 0; id < 2; ++id) {
    std::vector<std::uint8_t> data = pattern(id);
    ASSERT_EQ(disk_raw_io(vd_path(kRaid5, id), data.data(), 0, kBytes, false), 0) << id;
  }
  for (int id = 0; id < 2; ++id) {
    std::vector<std::uint8_t> read(kBytes);
    ASSERT_EQ(disk_raw_io(vd_path(kRaid5, id), read.data(), 0, kBytes, true), 0) << id;
    EXPECT_TRUE(read == pattern(id)) << "VD" << id;
  }
}

class CreateVdOfflineGroup : public vd_test::VdMachineTest {
 protected:
  // The stored RAID5 group of nvme0-3 with VDs 0 and 1, two members pulled.
  void SetUp() override {
    VdMachineTest::SetUp();
    store_raid5_configuration();
    // RAID5 can run with one member missing but not with two. They are pulled after the
    // configuration is stored and before Initialize, so the service meets the group already
    // offline.
    machine().controller("nvme2")->set_present(false);
    machine().controller("nvme3")->set_present(false);
    ASSERT_EQ(make_service().Initialize(), 0);
    HoldServiceLock hold(*service_);
    // Guards the premise of the tests below: with an online group they would exercise the ordinary
    // start instead.
    ASSERT_FALSE(dg_state_is_online(group(0).state()));
  }
};

// The stored group already has VDs 0 and 1, so the new one gets id 2. It never reaches the driver,
// and both wishes remain for its first arrival.
TEST_F(CreateVdOfflineGroup, TheVdIsCreatedButNotStartedAndKeepsBothWishes) {
  ASSERT_EQ(create_vd_ok(0, 12288, /*force_clean=*/true), 2);
  {
    HoldServiceLock hold(*service_);
    EXPECT_FALSE(vd(0, 2).started());
  }
  EXPECT_FALSE(driver_vd(sim::storage_driver()->state(), 0, 2));
  EXPECT_TRUE(stored_vd(0, 2));
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, 0, 2));
  EXPECT_TRUE(Flags::clean_on_arrival(*service_, 0, 2));
}

// A deletion keeps the flags; a VD re-made without force clean over the same
// blocks must not lose their partition layout at its first arrival.
TEST_F(CreateVdOfflineGroup, ReCreatingWithoutForceCleanClearsADeletedVdsCleanWish) {
  ASSERT_EQ(create_vd_ok(0, 12288, /*force_clean=*/true), 2);
  dvapi::VirtualDriveDeleteReply deleted;
  ASSERT_TRUE(delete_vds(0, {2}, deleted).ok());
  ASSERT_EQ(deleted.failed_vds_size(), 0);
  // Establishes the leftover wish that the second creation has to clear; without it the final
  // check could pass for no reason.
  EXPECT_TRUE(Flags::clean_on_arrival(*service_, 0, 2));

  // The new VD gets the same id as the deleted one and so meets its old flag. Creation must write
  // the clean wish in both directions, not only set it when force clean is asked for.
  ASSERT_EQ(create_vd_ok(0, 12288, /*force_clean=*/false), 2);
  EXPECT_FALSE(Flags::clean_on_arrival(*service_, 0, 2));
  EXPECT_TRUE(Flags::write_cache_on_arrival(*service_, 0, 2));
}

}  // namespace
