// The metadata area on every kind of drive that carries one.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "server/drive/meta_copy.h"
#include "drive_format/meta_header.h"
#include "server/drive/tests/drive_fixture.h"

namespace drive_test {
namespace {

// Writes metadata copies, whole or damaged, to four kinds of drive and checks what CheckMetadata
// makes of them. A copy consists of a header part and a configuration-record part, and the area
// has two slots for such copies. The header carries the checksums, the UUID and the record's size,
// while the record carries the epoch that is compared with the running one. Tests place the parts
// with WriteMetadataPart, ask for a verdict and then look at both the return code and the drive's
// state, since a failed check does not necessarily take the drive offline.
constexpr std::uint64_t kUuidLow = 0x1111, kUuidHigh = 0x2222, kEpoch = 40;

std::string record_with_epoch(std::uint64_t epoch) {
  dvapi::DravoConfig config;
  config.set_config_epoch(epoch);
  config.set_uuid_low(kUuidLow);
  config.set_uuid_high(kUuidHigh);
  return config.SerializeAsString();
}

class Metadata : public DriveTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Makes a new drive of the kind named by the test parameter. A name that matches none of the
  // three comparisons falls through to the block drive.
  std::shared_ptr<DravoPhysicalDrive> drive() DRAVO_REQUIRES(service_lock) {
    const std::string kind = GetParam();
    if (kind == "nvme512") return nvme("nqn.test:pd0");
    if (kind == "nvme4k") return nvme("nqn.test:pd1");
    if (kind == "scsi") return scsi();
    return block();
  }
  // Fills the first slot. A failed ASSERT returns from this helper only, so the calling test would
  // carry on.
  static void write(DravoPhysicalDrive& pd, const DravoMetaHeader& header,
                    const std::string& record) {
    ASSERT_EQ(pd.WriteMetadataPart(kMetaHeaderPart, &header, sizeof header), 0);
    ASSERT_EQ(pd.WriteMetadataPart(kMetaConfigPart, record.data(), record.size()), 0);
  }
};

TEST_P(Metadata, CheckJudgesTheStoredCopy) {
  HoldServiceLock hold;
  const std::string good = record_with_epoch(kEpoch);
  using Edit = std::function<void(DravoMetaHeader&, std::string&)>;
  // Recomputes the header checksum after an edit, so that the check reaches the edited field
  // instead of stopping at a checksum mismatch.
  const auto resign = [](DravoMetaHeader& h) { h.HeaderCrc = meta_header_crc(h); };
  // The result and the offline flag are separate verdicts. Damage such as a bad checksum, and an
  // outdated epoch (39 against 40), give -22 and leave the state alone. A foreign UUID, a wrong
  // magic, an oversized old-style length or a newer epoch (41) also takes the drive offline. "old
  // format" passes without a fresh header checksum and with another UuidLow, because Reserved_1
  // holds the record's size there.
  const struct {
    const char* name;
    Edit edit;
    int result;
    bool offline;
  } cases[] = {
      {"good", [](DravoMetaHeader&, std::string&) {}, 0, false},
      {"zeros", [](DravoMetaHeader& h, std::string&) { h = {}; }, 0, false},  // free: gets its copy
      {"bad magic", [&](DravoMetaHeader& h, std::string&) { h.Magic[0] = 'd'; resign(h); }, -22, true},
      {"version", [&](DravoMetaHeader& h, std::string&) { h.Version = 2; resign(h); }, -22, false},
      {"header crc", [](DravoMetaHeader& h, std::string&) { h.HeaderCrc ^= 1; }, -22, false},
      {"record crc", [](DravoMetaHeader&, std::string& r) { r[0] ^= 1; }, -22, false},
      {"uuid", [&](DravoMetaHeader& h, std::string&) { h.UuidHigh = 7; resign(h); }, -22, true},
      {"old format", [&](DravoMetaHeader& h, std::string& r) { h.Reserved_1 = static_cast<std::uint32_t>(r.size()); h.DravoConfCrc = 0; h.UuidLow = 9; }, 0, false},
      {"old 3 MiB", [](DravoMetaHeader& h, std::string&) { h.Reserved_1 = 3 << 20; h.HeaderCrc = 0; }, -22, true},
      {"old 4 GiB", [](DravoMetaHeader& h, std::string&) { h.Reserved_1 = 0xFFFFFFFF; h.HeaderCrc = 0; }, -22, true},
      // Whole but for Reserved_1: a current header with a flipped bit, not the old layout.
      {"reserved 1 flipped", [](DravoMetaHeader& h, std::string&) { h.Reserved_1 = 1u << 24; }, -22, false},
      {"unparsable", [&](DravoMetaHeader& h, std::string& r) { r = "\xff\xff\xff"; h = build_meta_header(r, kUuidLow, kUuidHigh, 1); }, -22, false},
      {"epoch -1", [&](DravoMetaHeader& h, std::string& r) { r = record_with_epoch(kEpoch - 1); h = build_meta_header(r, kUuidLow, kUuidHigh, 1); }, -22, false},
      // Newer than the running record: no save may write the older one over it.
      {"epoch +1", [&](DravoMetaHeader& h, std::string& r) { r = record_with_epoch(kEpoch + 1); h = build_meta_header(r, kUuidLow, kUuidHigh, 1); }, -22, true},
  };
  for (const auto& c : cases) {
    // A new drive for each case keeps an offline state from carrying over to the next.
    const auto pd = drive();
    ASSERT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD) << c.name;
    std::string record = good;
    // Built from the good record before the edit runs, so cases that replace the record have to
    // build the header again themselves.
    DravoMetaHeader header = build_meta_header(record, kUuidLow, kUuidHigh, 1);
    c.edit(header, record);
    // The record goes first: a header edit may change its length, not the bytes written.
    ASSERT_EQ(pd->WriteMetadataPart(kMetaConfigPart, record.data(), record.size()), 0);
    ASSERT_EQ(pd->WriteMetadataPart(kMetaHeaderPart, &header, sizeof header), 0);
    // CheckMetadata takes the high UUID half first, whereas build_meta_header takes the low one
    // first.
    EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), c.result) << c.name;
    EXPECT_EQ(pd->state() == dvapi::PDS_OFFLINE, c.offline) << c.name;
  }
}

// An interrupted save cut the first copy short: the whole second one decides,
// and the wipe takes both.
TEST_P(Metadata, TornFirstCopyDefersToTheSecondUntilWiped) {
  HoldServiceLock hold;
  const auto pd = drive();
  const std::string record = record_with_epoch(kEpoch);
  const DravoMetaHeader header = build_meta_header(record, kUuidLow, kUuidHigh, 1);
  ASSERT_EQ(pd->WriteMetadataPart(kMetaSecondConfigPart, record.data(), record.size()), 0);
  ASSERT_EQ(pd->WriteMetadataPart(kMetaSecondHeaderPart, &header, sizeof header), 0);
  // The header in the first slot describes the epoch 40 record, but the bytes behind it hold epoch
  // 39 and a tail, so the record checksum cannot match.
  const std::string torn = record_with_epoch(kEpoch - 1) + "cut";
  write(*pd, header, torn);
  const auto reader = [&](int part, void* buffer, std::uint64_t length) {
    return pd->ReadMetadataPart(part, buffer, length);
  };

  EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), 0);
  EXPECT_FALSE(read_whole_copy(reader, kFirstMetaSlot));
  const auto newest = read_newest_whole_copy(reader);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->bytes, record);
  // The second copy holds epoch 40. Measured against 41 it is refused as older, which shows that
  // its contents are compared and not just its checksums.
  EXPECT_EQ(pd->CheckMetadata(kEpoch + 1, kUuidHigh, kUuidLow), -22);  // whole, but outdated

  EXPECT_EQ(pd->WipeMetadata(), 0);
  EXPECT_FALSE(read_newest_whole_copy(reader));
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
}

// Whatever in the first slot would take the drive offline, or makes its header
// unusable, a whole second slot of the running configuration decides instead.
TEST_P(Metadata, WholeSecondSlotDecidesWhereTheFirstFails) {
  HoldServiceLock hold;
  const std::string good = record_with_epoch(kEpoch);
  const DravoMetaHeader whole = build_meta_header(good, kUuidLow, kUuidHigh, 1);
  using Edit = std::function<void(DravoMetaHeader&)>;
  std::vector<std::pair<std::string, Edit>> damages = {
      {"other uuid", [](DravoMetaHeader& h) { h.UuidHigh = 7; h.HeaderCrc = meta_header_crc(h); }},
      {"old 3 MiB", [](DravoMetaHeader& h) { h.Reserved_1 = 3 << 20; h.HeaderCrc = 0; }},
      {"zeros", [](DravoMetaHeader& h) { h = {}; }},
  };
  // Reserved_1 tells the old layout from the current one, where the old layout keeps the record's
  // length in it. A single flipped bit must not turn a current header into an old one, so the 32
  // bits are tried one by one.
  for (int bit = 0; bit < 32; ++bit)
    damages.emplace_back("reserved 1 bit " + std::to_string(bit), [bit](DravoMetaHeader& h) { h.Reserved_1 ^= 1u << bit; });
  for (const auto& [name, edit] : damages) {
    const auto pd = drive();
    ASSERT_EQ(pd->WriteMetadataPart(kMetaSecondConfigPart, good.data(), good.size()), 0);
    ASSERT_EQ(pd->WriteMetadataPart(kMetaSecondHeaderPart, &whole, sizeof whole), 0);
    DravoMetaHeader first = whole;
    edit(first);
    // The record in the first slot stays good; the damage is confined to the header.
    write(*pd, first, good);
    EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), 0) << name;
    EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD) << name;
    // A free drive with a zeroed first header would return 0 even if the second slot were ignored.
    // The -22 for epoch 41 proves that the second slot was judged.
    EXPECT_EQ(pd->CheckMetadata(kEpoch + 1, kUuidHigh, kUuidLow), -22) << name;  // judged by its epoch
  }
}

// A member without metadata would normally go offline when the check fails. Here the disabled flag
// is already up, set without update_state, and the check must leave both the rebuild state and
// position 77 as they are.
TEST_P(Metadata, DisabledDriveFailingTheCheckKeepsItsRebuildPosition) {
  HoldServiceLock hold;
  const auto pd = drive();
  pd->join_dg(0, true);
  pd->update_rebuild_progress(77);
  pd->set_flags(pd->flags() | dvapi::PDF_DISABLED);  // not yet re-derived
  EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), -22);  // no header at all
  EXPECT_EQ(pd->rebuild_pos(), 77);
  EXPECT_EQ(pd->state(), dvapi::PDS_REBUILD);
}

TEST_P(Metadata, OversizedWriteSendsNothingAndWipeClearsTheArea) {
  HoldServiceLock hold;
  const auto pd = drive();
  write(*pd, build_meta_header(record_with_epoch(kEpoch), kUuidLow, kUuidHigh, 1),
        record_with_epoch(kEpoch));
  const int writes_before = driver_commands("IOCTL_PCI_INTERNAL_IO");
  // 0x200001 is one byte more than 2 MiB. The write is refused before a command reaches the
  // driver, as the unchanged counter shows.
  const std::vector<std::uint8_t> big(0x200001, 1);
  EXPECT_EQ(pd->WriteMetadataPart(kMetaConfigPart, big.data(), big.size()), -132);
  EXPECT_EQ(driver_commands("IOCTL_PCI_INTERNAL_IO"), writes_before);
  // Writes end where the metadata area ends, and no offset wraps past it.
  const std::vector<std::uint8_t> unit(4096);
  // sects() counts 512-byte units whatever the drive's block size, so the product is the end of
  // the data and the reserve follows it.
  const std::uint64_t area_end = pd->sects() * 512 + kMetadataReserveBytes;
  // The first offset would end 512 bytes past the area, the second starts at its end, and the
  // third is 2^64 - 4096, where adding 4096 wraps to 0 and would slip past a plain comparison of
  // the sum.
  for (const std::uint64_t offset : {area_end - 4096 + 512, area_end, std::uint64_t{~0ull - 4095}})
    EXPECT_EQ(pd->internal_write(unit.data(), offset, unit.size()), -132) << offset;
  EXPECT_EQ(driver_commands("IOCTL_PCI_INTERNAL_IO"), writes_before);
  EXPECT_EQ(pd->internal_write(unit.data(), area_end - 4096, unit.size()), 0);
  EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), 0);

  EXPECT_EQ(pd->WipeMetadata(), 0);
  DravoMetaHeader header{};
  // Version is preset so that the 0 below must have come from the drive and not from the
  // initialiser.
  header.Version = 5;
  ASSERT_EQ(pd->ReadMetadataPart(kMetaHeaderPart, &header, sizeof header), 0);
  EXPECT_EQ(header.Version, 0u);
  // A free drive has nothing to lose and gets its copy; a member is taken offline.
  EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), 0);
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  // Membership is what changes the verdict: the wiped area that passed for a free drive now gives
  // -22.
  pd->join_dg(0, false);
  EXPECT_EQ(pd->CheckMetadata(kEpoch, kUuidHigh, kUuidLow), -22);
  EXPECT_EQ(pd->state(), dvapi::PDS_OFFLINE);
}

// Runs each TEST_P above four times. The names have to match the strings compared in
// Metadata::drive().
INSTANTIATE_TEST_SUITE_P(Kinds, Metadata,
                         ::testing::Values("nvme512", "nvme4k", "scsi", "block"));

// 5000 is a multiple of neither 512 nor 4096, so the write has to be padded to whole units. The
// stepping byte pattern would reveal shifted data, and the 3192 bytes up to 8192 must read as
// zero.
TEST_F(DriveTest, RecordOf5000BytesRoundTripsOnBlockDrive) {
  HoldServiceLock hold;
  const auto pd = block();
  std::string record(5000, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7);
  ASSERT_EQ(pd->WriteMetadataPart(kMetaConfigPart, record.data(), record.size()), 0);
  std::string back(5000, 'x');
  ASSERT_EQ(pd->ReadMetadataPart(kMetaConfigPart, back.data(), back.size()), 0);
  EXPECT_EQ(back, record);
  // The unit's bytes behind the record are zero, within the region.
  std::vector<char> unit(8192, 'x');
  ASSERT_EQ(pd->ReadMetadataPart(kMetaConfigPart, unit.data(), unit.size()), 0);
  EXPECT_EQ(std::count(unit.begin() + 5000, unit.end(), 0), 8192 - 5000);
}

// Skipping the wipe counts as success, so the log line is what shows that it was skipped.
TEST_F(DriveTest, MissingDriveIsNotWiped) {
  HoldServiceLock hold;
  const auto pd = scsi();
  ASSERT_EQ(pd->hot_remove(), 0);
  EXPECT_EQ(pd->WipeMetadata(), 0);
  EXPECT_TRUE(log_.has("PD3: Skip wiping PD metadata in missing state"));
}

TEST(MetaHeader, BuilderFillsBothChecksums) {
  const std::string record = "abc";
  const DravoMetaHeader header = build_meta_header(record, 1, 2, 3);
  // Compares 16 bytes: 15 characters and the terminating zero, which belongs to the magic.
  EXPECT_EQ(std::memcmp(header.Magic, "DravoTech Magic\0", 16), 0);
  EXPECT_EQ(header.Version, 1u);
  EXPECT_EQ(header.DravoConfSize, 3u);
  EXPECT_EQ(header.DravoConfCrc, 0x352441C2u);  // CRC-32 of "abc"
  // The checksum covers the first 64 bytes of the header, so it has to be computed after the
  // fields in them are filled.
  EXPECT_EQ(header.HeaderCrc, meta_crc32(&header, 64));
}

}  // namespace
}  // namespace drive_test
