// Virtual-drive placement inside a group, the finds, and the identity values.
#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/drive/tests/dg_machine.h"
#include "server/drive/vd_identity.h"

namespace dg_test {
namespace {

// Builds the group each test places its virtual drives in: always DG0, RAID5, over fake drives
// numbered from 0. No test starts the group or a virtual drive, so everything checked here is
// bookkeeping.
class VdPlacement : public DgMachineTest {
 protected:
  // `blocks` is the group's capacity for virtual drives, not a size per member: three members and
  // 1000 give free_blocks() 1000. The caller must hold the service lock, which each test takes
  // first through HoldServiceLock.
  std::unique_ptr<DravoDriveGroup> group(int members, std::uint64_t blocks)
      DRAVO_REQUIRES(service_lock) {
    PhysicalDriveList list;
    for (int i = 0; i < members; ++i) list.push_back(fake_drive(i, dvapi::PDF_USED));
    return std::make_unique<DravoDriveGroup>(0, dvapi::DGM_RAID5, blocks, list, ipc_, driver_, 0, 1,
                                             -1, dvapi::RBS_NORMAL, DriveServices{});
  }
};

TEST_F(VdPlacement, ChecksAndCounts) {
  HoldServiceLock hold;
  auto dg = group(3, 1000);
  struct Refusal {
    const char* name;
    void (*change)(dvapi::VirtualDriveConfig&);
    const char* log;
  };
  const Refusal refusals[] = {
      {"NQN of 223", [](auto& c) { c.set_nqn(std::string(223, 'q')); }, "error create_vd: Invalid nvme name size"},
      {"empty model", [](auto& c) { c.set_model(""); }, "error create_vd: Invalid nvme name size"},
      {"serial of 21", [](auto& c) { c.set_serial(std::string(21, '1')); }, "error create_vd: Invalid nvme name size"},
      {"firmware of 9", [](auto& c) { c.set_fw_rev("123456789"); }, "error create_vd: Invalid nvme name size"},
      {"offset past the last", [](auto& c) { c.set_block_offset(100); }, "error DG0: VD0 block offset 100 != 0"},
      {"more than free", [](auto& c) { c.set_block_num(1001); }, "error DG0: VD0 size 1001 exceeds free 1000"},
  };
  // A refused configuration must leave the group untouched, which is why one group can serve all
  // the rows in turn.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    dvapi::VirtualDriveConfig config = vd_config(*dg, 0, 100);
    r.change(config);
    EXPECT_EQ(dg->create_vd(config), nullptr);
    EXPECT_TRUE(log_.has(r.log));
    EXPECT_EQ(dg->free_blocks(), 1000u);
    EXPECT_EQ(dg->used_blocks(), 0u);
    EXPECT_TRUE(dg->vds().empty());
  }

  dvapi::VirtualDriveConfig first = vd_config(*dg, 0, 100);
  // 222 characters is the longest NQN accepted; the first row above shows 223 refused.
  first.set_nqn(std::string(222, 'q'));
  DravoVirtualDrive* vd0 = dg->create_vd(first);
  ASSERT_NE(vd0, nullptr);
  EXPECT_EQ(dg->create_vd(vd_config(*dg, 0, 10)), nullptr);  // the id is taken
  DravoVirtualDrive* vd1 = dg->create_vd(vd_config(*dg, 1, 50));
  ASSERT_NE(vd1, nullptr);
  EXPECT_EQ(dg->free_blocks(), 850u);
  EXPECT_EQ(dg->used_blocks(), 150u);
  EXPECT_EQ(dg->vd_high_mark(), 1);
  // Drives are packed without gaps: VD1 starts where the 100 blocks of VD0 end. Its key is the
  // group id 0 in the upper half and the drive id 1 in the lower.
  EXPECT_EQ(vd1->block_offset(), 100u);
  EXPECT_EQ(vd1->key(), 1u);
  EXPECT_EQ(dg->find_vd(0), vd0);  // still valid after the second insertion

  // VD0 holds blocks 0 to 99 and VD1 100 to 149, so 99 is the last block of VD0 and 150 the first
  // that belongs to no drive.
  EXPECT_EQ(dg->find_vd_by_block(120), vd1);
  EXPECT_EQ(dg->find_vd_by_block(99), vd0);
  EXPECT_EQ(dg->find_vd_by_block(150), nullptr);

  EXPECT_EQ(dg->delete_vd(7), -ENOENT);
  EXPECT_TRUE(log_.has("error DG0: Can not remove nonexistent VD7"));
  // Deleting VD1 gives its 50 blocks back, 150 - 50 = 100 used, and the high mark falls to the
  // highest id left.
  ASSERT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->free_blocks(), 900u);
  EXPECT_EQ(dg->used_blocks(), 100u);
  EXPECT_EQ(dg->vd_high_mark(), 0);
  EXPECT_EQ(dg->check_vd(0), 0);  // not started: free
  EXPECT_EQ(dg->check_vd(1), -ENOENT);
}

TEST_F(VdPlacement, SerialIsTheFnv1aHashOfTheGroupAndDrive) {
  HoldServiceLock hold;
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);  // published test vectors
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);

  auto dg = group(3, 300000);
  // The hashed text has no separators: after the three drive names come the drive id 0 and the
  // block count 262144, the two arguments passed below.
  const std::string text = "4fake-0fake-1fake-20262144";
  // Sixteen digits and the terminating null. The zero padding in the format keeps the length at 16
  // even when the hash has leading zeros.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(fnv1a_64(text)));
  EXPECT_EQ(dg->make_vd_serial(0, 262144), expected);
  EXPECT_EQ(dg->make_vd_serial(0, 262144).size(), 16u);
}

TEST_F(VdPlacement, Eui64AndNguidCarryTheSerialBehindTheFixedBytes) {
  HoldServiceLock hold;
  auto dg = group(3, 1000);
  dvapi::VirtualDriveConfig config = vd_config(*dg, 0, 10);
  config.set_serial("0123456789ABCDEF");
  DravoVirtualDrive* vd = dg->create_vd(config);
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(vd->serial_value(), 0x0123456789ABCDEFull);
  // Only the low 40 bits of the serial, 67 to EF, fit behind the three maker bytes. The NGUID also
  // has room for the upper 24 bits, 01 23 45, and ends in the same eight bytes as the EUI-64.
  EXPECT_EQ(vd->get_eui64(), (std::array<std::uint8_t, 8>{0x0A, 0xD5, 0x7E, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(vd->get_nguid(), (std::array<std::uint8_t, 16>{0x44, 0x52, 0x56, 0x4F, 0x00, 0x01, 0x23, 0x45,
                                                           0x0A, 0xD5, 0x7E, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));

  // The configuration is reused, so id and offset must move on each time: the offset has to equal
  // the blocks already used, 10 here and 20 for the third drive.
  config.set_vd_id(1);
  config.set_block_offset(dg->used_blocks());
  // create_vd checks a serial's length but not its digits, so both bad serials are accepted and
  // fail only when read as a number: "XYZ" has no hexadecimal digit, and seventeen digits overflow
  // 64 bits.
  config.set_serial("XYZ");
  EXPECT_THROW(dg->create_vd(config)->serial_value(), std::invalid_argument);
  config.set_vd_id(2);
  config.set_block_offset(dg->used_blocks());
  config.set_serial("1FFFFFFFFFFFFFFFF");
  EXPECT_THROW(dg->create_vd(config)->serial_value(), std::out_of_range);
}

TEST_F(VdPlacement, StripeCacheHooksFailAtOnce) {
  HoldServiceLock hold;
  auto dg = group(3, 1000);
  DravoVirtualDrive* cached = dg->create_vd(vd_config(*dg, 0, 10));
  DravoVirtualDrive* cache = dg->create_vd(vd_config(*dg, 1, 10));
  ASSERT_TRUE(cached && cache);
  EXPECT_EQ(cached->setup_stripe_cache(true), -22);
  EXPECT_TRUE(log_.has("error BUG: cache_vd not set while setting up stripe-cache"));
  // Starts at 0 to show that the call writes it: without an attached cache nothing is left to
  // flush, which counts as complete.
  double progress = 0;
  EXPECT_EQ(cached->get_cache_flush_progress(progress), 0);
  EXPECT_EQ(progress, 1.0);

  // Each setter fills one side of the pairing only, so both are needed. With the cache attached,
  // the setup gets past its first check and stops at the next, the drive not being started.
  cached->set_attached_cache(cache);
  cache->set_cached_vd(cached);
  EXPECT_EQ(cached->setup_stripe_cache(true), -22);
  EXPECT_TRUE(log_.has("error BUG: VD not started while setting up stripe-cache"));
  EXPECT_EQ(cached->get_cache_flush_progress(progress), -40);
  EXPECT_EQ(cached->start_cache_flush(), -40);
  EXPECT_EQ(cached->remove_stripe_cache(true, progress), 0);  // never set up
  // The drive serving as cache shows a fixed label. The cached one shows nothing until its cache
  // device is set up.
  EXPECT_EQ(cache->get_display_path(true), "= Stripe Cache =");
  EXPECT_EQ(cached->get_display_path(true), "");
}

}  // namespace
}  // namespace dg_test
