// The restore's scan over disks of the simulated machine with crafted metadata copies: one
// disk a case, each either accepted or skipped with its line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/internal/subcmd/restore/config_choice.h"
#include "client/internal/subcmd/restore/config_scan.h"
#include "client/internal/subcmd/restore/header_on_disk.h"
#include "client/tests/meta_copy.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"
#include "drive_format/meta_header.h"
#include "drive_format/meta_locator.h"

namespace dravoctl::subcmd::restore {
namespace {

using dravoctl::testing::MetaBytes;
using dravoctl::testing::MetaCopy;
using dravoctl::testing::MetaOffset;
using dravoctl::testing::WriteDisk;

// Writes crafted metadata copies to the disks of a simulated machine, runs the restore's readers
// over them and compares the copies found, and in the first test the skip lines on stderr too. A
// disk test first builds the machine from text, then writes the disks, then scans; the index of a
// case is also the number of its PhysicalDrive. The last two tests need no machine: they check the
// header position, the automatic choice, the epoch written on restore and the parsing of the
// operator's selection.
constexpr std::uint64_t k80MiB = 80ull << 20;
// 160005 blocks make 81922560 bytes, 2560 past a multiple of 4096, so the header's place has to be
// rounded down.
constexpr std::uint64_t kOddDisk = (8 * 20000 + 5) * 512ull;  // 8k + 5 blocks of 512 bytes

// The single map entry keeps the serialized bytes the same on each call, since protobuf promises
// no order for several; the CRC and the byte comparison below rely on that.
std::string Config(std::uint64_t epoch) {
  dvapi::DravoConfig c;
  c.set_config_epoch(epoch);
  (*c.mutable_pd_id_map())[0] = "nqn.sim:0";
  return c.SerializeAsString();
}

// A field number the schema does not have (1000, length-delimited), carried over on restore.
const std::string kUnknownField = std::string("\xc2\x3e\x03xyz", 6);

// One disk and what the scan should make of it; the place in the vector decides the drive number.
struct Row {
  const char* what;
  std::uint64_t disk_bytes;
  MetaCopy copy;
  std::string skip;  // the disk's line after "Skip \\.\PhysicalDrive<n>: "; empty: accepted
};

std::vector<Row> Rows() {
  MetaCopy one_in{Config(1)};
  one_in.magic_at = 1;
  MetaCopy bad_magic{Config(1)};
  bad_magic.bad_magic = true;
  MetaCopy header_crc{Config(1)};
  header_crc.header_crc_xor = 0x80000000;  // the stored value reads above 2^31: unsigned
  MetaCopy empty{""};
  MetaCopy config_crc{Config(1)};
  config_crc.config_crc_xor = 1;
  // Every 0xff byte says that the varint goes on, so the first field tag never ends and protobuf
  // refuses the bytes. The CRC is left unaltered, which lets the scan get as far as decoding.
  MetaCopy garbage{std::string(8, '\xff')};
  MetaCopy unknown{Config(7) + kUnknownField};
  unknown.timestamp = 1700000500;
  MetaCopy too_large{Config(1)};
  // 0x200001 is 2097153, one byte above 2 MiB and the number in the expected line.
  too_large.size_field = 0x200001;
  // The expected CRC is taken from the same copy built without the damage. With the xor left in,
  // it would be the stored value and not the computed one.
  const std::uint32_t header_crc_good = [&] {
    MetaCopy good = header_crc;
    good.header_crc_xor = 0;
    const auto b = MetaBytes(good);
    return windowslib::NativeEndian::Uint32(&b[64]);
  }();
  const std::uint32_t config_crc_good = dravoctl::testing::TestCrc(Config(1).data(), Config(1).size());
  // In both mismatch lines the computed CRC comes first and the stored one second. The order of
  // the rows matters: the accepted ones, at 1, 3, 6 and 7, become copies[0] to copies[3] in the
  // test.
  return {
      {"bad magic", k80MiB, bad_magic, "no config found"},
      {"magic one byte in", k80MiB, one_in, ""},
      {"header CRC mismatch", k80MiB, header_crc,
       fmt::format("header CRC mismatch ({} != {})", header_crc_good, header_crc_good ^ 0x80000000)},
      {"size 0 with CRC 0", k80MiB, empty, ""},
      {"config CRC mismatch", k80MiB, config_crc,
       fmt::format("config CRC mismatch ({} != {})", config_crc_good, config_crc_good ^ 1)},
      {"undecodable", k80MiB, garbage, "failed to decode config"},
      {"unknown field", k80MiB, unknown, ""},
      {"8k+5 blocks", kOddDisk, MetaCopy{Config(3)}, ""},
      {"under 64 MiB", 32ull << 20, MetaCopy{Config(1)},
       "SeekFile() failed: An attempt was made to move the file pointer before the beginning of "
       "the file."},
      {"size above the region", k80MiB, too_large, "config size 2097153 too large"},
  };
}

// Disks are listed in row order, so that row i becomes PhysicalDrive i. The two-digit number keeps
// the wwid at 16 hex digits for up to 100 disks.
std::string MachineText(const std::vector<Row>& rows) {
  std::string text = "storage_driver: {present: false}\nnvme: {controllers: []}\ndisks:\n";
  for (size_t i = 0; i < rows.size(); ++i)
    text += fmt::format(
        "  - {{id: d{0}, bus: scsi, product: \"Disk {0}\", serial: \"S{0}\", size: {1}, "
        "wwid: \"naa.50000000000000{0:02}\"}}\n",
        i, rows[i].disk_bytes);
  return text;
}

class RestoreScan : public sim_test::FreshRoot {};

TEST_F(RestoreScan, EachDiskIsAcceptedOrSkippedWithItsLine) {
  const std::vector<Row> rows = Rows();
  std::string error;
  ASSERT_EQ(sim::Machine::reset(MachineText(rows), &error), 0) << error;
  std::vector<DevInfo> disks;
  for (size_t i = 0; i < rows.size(); ++i) {
    disks.push_back({0, "\\\\.\\PhysicalDrive" + std::to_string(i)});
    // The 32 MiB disk stays unwritten: a header 64 MiB before its end has no place on it.
    if (rows[i].disk_bytes >= (64ull << 20)) WriteDisk(int(i), MetaOffset(rows[i].disk_bytes), MetaBytes(rows[i].copy));
  }
  ::testing::internal::CaptureStderr();
  const std::vector<DravoConfigInfo> copies = ScanConfigCopies(disks);
  const std::string lines = ::testing::internal::GetCapturedStderr();

  // Built in disk order and compared as one string, so a line too many or out of order fails as
  // well.
  std::string expected;
  std::vector<std::string> accepted;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].skip.empty()) accepted.push_back(disks[i].name);
    else expected += "Skip " + disks[i].name + ": " + rows[i].skip + "\n";
  }
  EXPECT_EQ(lines, expected);
  // Must stop the test on a mismatch, because the checks below index into copies.
  ASSERT_EQ(copies.size(), accepted.size());
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].Devpath, accepted[i]);

  EXPECT_EQ(copies[0].Uuid, "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(copies[0].Timestamp, 1700000000);
  EXPECT_EQ(copies[1].Config.ByteSizeLong(), 0u);  // the empty copy
  EXPECT_EQ(copies[2].Config.config_epoch(), 7u);
  // Protobuf keeps a field it does not know and writes it after the known ones, so the bytes come
  // back identical.
  EXPECT_EQ(copies[2].Config.SerializeAsString(), Config(7) + kUnknownField);
  EXPECT_EQ(copies[3].Config.config_epoch(), 3u);
  // Epoch 7 wins over 1, 0 and 3.
  EXPECT_EQ(AutoChoice(copies), 2u);
}

// A locator as the server writes it, for an area at `area` named from `full_area`.
std::vector<std::uint8_t> Locator(std::uint64_t area, std::uint64_t full_area) {
  // The struct is local; the range constructor copies its bytes into the vector before it goes
  // away.
  const DravoMetaLocator locator = build_meta_locator(area, full_area);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&locator);
  return {bytes, bytes + sizeof locator};
}

// Where the copies lie on a disk: the two slots of the area behind its length, or of an area
// in front of it that a locator names; the copy the scan takes, if any.
struct Placement {
  const char* what;
  std::vector<std::pair<std::uint64_t, MetaCopy>> copies;  // at these offsets from the area
  std::optional<std::uint64_t> area;                       // none: the full-size area
  std::uint64_t locator_full_area_shift = 0;               // a locator written for another place
  std::optional<std::uint64_t> epoch;                      // the copy taken
  std::optional<std::uint64_t> left_behind;                // a copy of this epoch behind the length too
};

TEST_F(RestoreScan, BothSlotsAndTheLocatedAreaAreRead) {
  // The damaged copy has the higher epoch, 5 against 4, so it would win if epochs were compared
  // before the CRC was checked.
  MetaCopy torn{Config(5)};
  torn.config_crc_xor = 1;
  const std::uint64_t second = metadata_regions[kMetaSecondHeaderPart].offset;
  // The full-size area of an 80 MiB disk starts at 16 MiB, 64 MiB before the end; 8 MiB lies in
  // front of it.
  const std::uint64_t restricted = 8ull << 20;
  // With the locator written for a place 4096 bytes off, the copy at 8 MiB is not taken and the
  // disk yields none. In the last row the located copy of epoch 6 is taken although epoch 9 lies
  // in the full-size area.
  const std::vector<Placement> placements = {
      {"first slot torn, second whole", {{0, torn}, {second, MetaCopy{Config(4)}}}, {}, 0, 4, std::nullopt},
      {"second slot newer", {{0, MetaCopy{Config(4)}}, {second, MetaCopy{Config(5)}}}, {}, 0, 5, std::nullopt},
      {"first slot on a tie", {{0, MetaCopy{Config(4)}}, {second, MetaCopy{Config(4)}}}, {}, 0, 4, std::nullopt},
      {"restricted area, second slot only", {{second, MetaCopy{Config(6)}}}, restricted, 0, 6, std::nullopt},
      {"locator of another place", {{0, MetaCopy{Config(6)}}}, restricted, 4096, std::nullopt, std::nullopt},
      // A drive of another system made restricted here without a deletion.
      {"located area over a newer copy behind the length", {{0, MetaCopy{Config(6)}}}, restricted, 0, 6, 9},
  };
  std::vector<Row> disks;
  // MachineText reads just the size, so the other fields stay empty.
  for (std::size_t i = 0; i < placements.size(); ++i) disks.push_back({"", k80MiB, {}, ""});
  std::string error;
  ASSERT_EQ(sim::Machine::reset(MachineText(disks), &error), 0) << error;
  std::vector<DevInfo> names;
  const std::uint64_t full = MetaOffset(k80MiB);
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    names.push_back({0, "\\\\.\\PhysicalDrive" + std::to_string(i)});
    const std::uint64_t area = p.area.value_or(full);
    for (const auto& [at, copy] : p.copies) WriteDisk(int(i), area + at, MetaBytes(copy));
    // The locator lies in the full-size area and points to the restricted one; the shift falsifies
    // the place it was written for.
    if (p.area) WriteDisk(int(i), full + kMetaLocatorOffset, Locator(area, full + p.locator_full_area_shift));
    if (p.left_behind) WriteDisk(int(i), full, MetaBytes(MetaCopy{Config(*p.left_behind)}));
  }
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const std::optional<DravoConfigInfo> copy = ReadConfigCopy(names[i].name);
    // An empty epoch expects no copy. Past this check, a copy that was found also has an epoch to
    // compare with.
    ASSERT_EQ(copy.has_value(), placements[i].epoch.has_value()) << placements[i].what;
    if (copy) {
      EXPECT_EQ(copy->Config.config_epoch(), *placements[i].epoch) << placements[i].what;
    }
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(RestorePosition, HeaderLiesBeforeTheAlignedEnd) {
  struct Case {
    std::uint64_t blocks;
    std::uint32_t block_size;
    std::uint64_t before_end;  // bytes from the header to the disk's end
  };
  for (const Case& c : {Case{160000, 512, 67108864}, Case{160005, 512, 67108864 + 2560},
                        Case{20000, 4096, 67108864}}) {
    // For 160005 blocks, 81922560 rounds down to 81920000; less 67108864 that is 14811136, which
    // leaves 2560 bytes more behind the header than in the aligned cases.
    const Result<std::uint64_t> at = MetaHeaderPosition(c.blocks, c.block_size);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(c.blocks * c.block_size - at.value, c.before_end) << c.blocks;
  }
  // 512000 bytes less 64 MiB is below zero, so the unsigned result has its top bit set.
  EXPECT_GE(MetaHeaderPosition(1000, 512).value, 1ull << 63);   // under 64 MiB: no seek reaches it
  EXPECT_GE(MetaHeaderPosition(1000, 8192).value, 1ull << 63);  // blocks above 4096 bytes
  const Result<std::uint64_t> zero = MetaHeaderPosition(1000, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error->message(), "invalid block size 0");
}

TEST(RestoreChoice, AutoTakesTheHighestEpochOfOneSystemAndSelectionsParseAsTenBits) {
  struct Copy {
    const char* uuid;
    std::uint64_t epoch;
    std::int64_t timestamp;
  };
  struct Choice {
    const char* what;
    std::vector<Copy> copies;
    std::optional<std::size_t> chosen;
  };
  // The epoch decides first, then the timestamp, then the lower index: of the two copies stamped
  // 9, index 1 is taken. A second UUID rules out a choice, even though b leads in both epoch and
  // time.
  const Choice choices[] = {
      {"newest of one epoch, first on a tie", {{"a", 1, 5}, {"a", 1, 9}, {"a", 1, 9}, {"a", 1, -1}}, 1},
      {"all alike", {{"a", 0, 0}, {"a", 0, 0}}, 0},
      {"the epoch beats a clock step", {{"a", 3, 1}, {"a", 2, 100}}, 0},
      {"copies of two systems", {{"a", 1, 5}, {"b", 9, 9}}, std::nullopt},
  };
  for (const Choice& c : choices) {
    std::vector<DravoConfigInfo> copies;
    for (const Copy& k : c.copies) {
      copies.emplace_back();
      copies.back().Uuid = k.uuid;
      copies.back().Config.set_config_epoch(k.epoch);
      copies.back().Timestamp = k.timestamp;
    }
    EXPECT_EQ(AutoChoice(copies), c.chosen) << c.what;
  }

  // An older copy of its system is restored above every copy's epoch; the newest of each as it is.
  std::vector<DravoConfigInfo> copies(3);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    copies[i].Uuid = i < 2 ? "a" : "b";
    copies[i].Config.set_config_epoch(std::vector<std::uint64_t>{5, 7, 9}[i]);
  }
  // Copy 0 is older than copy 1 of the same system, so it gets the highest epoch of all three plus
  // one: 9 + 1 = 10.
  EXPECT_EQ(RecordToRestore(copies, 0).config_epoch(), 10u);
  // The newest copy of system a keeps 7, although system b holds 9.
  EXPECT_EQ(RecordToRestore(copies, 1).config_epoch(), 7u);
  EXPECT_EQ(RecordToRestore(copies, 2).config_epoch(), 9u);

  struct Case {
    const char* word;
    int value;
    bool parsed;
  };
  // Ten signed bits hold -512 to 511. A number outside is clamped to the nearer end and reported
  // as not parsed, while malformed text gives 0. A leading zero alone does not mean octal, so 010
  // is 10 and 0o10 is 8. A single underscore may stand between digits or after the prefix.
  for (const Case& c : {Case{"abc", 0, false}, Case{"", 0, false}, Case{"600", 511, false},
                        Case{"-600", -512, false}, Case{"0x1", 1, true}, Case{"0b11", 3, true},
                        Case{"010", 10, true}, Case{"008", 8, true}, Case{"0o10", 8, true}, Case{"1_0", 10, true},
                        Case{"0x_1", 1, true}, Case{"1__0", 0, false}, Case{"_1", 0, false},
                        Case{"1_", 0, false}, Case{"-3", -3, true}, Case{"511", 511, true}}) {
    const Selection s = ParseSelection(c.word);
    EXPECT_EQ(s.value, c.value) << c.word;
    EXPECT_EQ(s.parsed, c.parsed) << c.word;
  }
  // A timestamp of 0 is shown as empty text, not as a date in 1970.
  EXPECT_EQ(TimeToString(0), "");
}

}  // namespace
}  // namespace dravoctl::subcmd::restore
