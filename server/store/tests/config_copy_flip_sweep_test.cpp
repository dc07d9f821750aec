// Every one-bit flip of a member's configuration copy at rest, header fields
// and record, in either slot while the other is whole (config_at_rest.h): the
// start keeps dravo.conf and reads the member's copy whole from its other
// slot, and the member's check at start never marks it offline. A whole-size
// member of DG0 and a restricted member of DG1.
#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "drive_format/meta_header.h"
#include "server/store/tests/config_at_rest.h"

namespace store_test {
namespace {

// The bytes of a header's fields or a record, cut into pieces of about
// 3,000 flips, one ctest entry each, so that ctest runs them side by side.
struct Region {
  std::string name;
  const char* controller;
  int pd_id;
  std::uint64_t area;  // where the member's metadata area begins
  int part;            // the metadata part flipped
  int piece;           // of `pieces` the part's bytes are cut into
  int pieces;
};

constexpr int kRecordPieces = 4;

std::vector<Region> regions() {
  std::vector<Region> all;
  const struct {
    const char* name;
    const char* controller;
    int pd_id;
    std::uint64_t area;
  } members[] = {{"WholeSize", "nvme1", 1, kFullArea}, {"Restricted", "nvme5", 3, kRestrictedArea}};
  for (const auto& m : members)
    for (int slot = 1; slot <= 2; ++slot) {
      const std::string in_slot = std::to_string(slot);
      const int header = slot == 1 ? kMetaHeaderPart : kMetaSecondHeaderPart;
      all.push_back({std::string(m.name) + "Header" + in_slot, m.controller, m.pd_id, m.area, header, 0, 1});
      for (int piece = 0; piece < kRecordPieces; ++piece)
        all.push_back({std::string(m.name) + "Record" + in_slot + "Piece" + std::to_string(piece), m.controller,
                       m.pd_id, m.area, header + 1, piece, kRecordPieces});
    }
  return all;
}

// The ctest entry's name: the region's, the same on every run.
void PrintTo(const Region& region, std::ostream* out) { *out << region.name; }

class ConfigCopyFlipSweep : public ConfigAtRestTest, public ::testing::WithParamInterface<Region> {
 protected:
  // Flips one bit of the image at byte `at`; flipping it again puts it back.
  void flip(const Region& region, std::uint64_t at, int bit) {
    std::fstream image(this->image(region.controller), std::ios::in | std::ios::out | std::ios::binary);
    image.seekg(static_cast<std::streamoff>(at));
    char byte = 0;
    image.read(&byte, 1);
    byte = static_cast<char>(byte ^ (1 << bit));
    image.seekp(static_cast<std::streamoff>(at));
    image.write(&byte, 1);
    ASSERT_TRUE(image.good());
  }
};

TEST_P(ConfigCopyFlipSweep, NoFlipInOneSlotTakesTheMemberOffline) {
  const Region& region = GetParam();
  const bool header = region.part == kMetaHeaderPart || region.part == kMetaSecondHeaderPart;
  // A header's fields end at its checksum; the reserved bytes behind it are
  // covered by no checksum and read by no reader.
  const std::uint64_t length = header ? offsetof(DravoMetaHeader, Rsvd) : bytes_.size();
  const std::uint64_t first = length * region.piece / region.pieces;
  const std::uint64_t end = length * (region.piece + 1) / region.pieces;
  const std::uint64_t part_at = region.area + metadata_regions[region.part].offset;
  HoldServiceLock hold;  // the member is made and checked under it, as at the service's start
  const std::shared_ptr<DravoPhysicalDrive> member = create_drive(record_.pd_map_v3().at(region.pd_id));
  ASSERT_TRUE(member);
  ASSERT_EQ(member->state(), dvapi::PDS_ONLINE);
  for (std::uint64_t bit = first * 8; bit < end * 8; ++bit) {
    const std::string where = std::string(region.name) + " bit " + std::to_string(bit % 8) + " of byte " +
                              std::to_string(bit / 8);
    flip(region, part_at + bit / 8, static_cast<int>(bit % 8));
    std::vector<ConfigCopy> copies;
    const std::shared_ptr<dvapi::DravoConfig> loaded = start(bytes_, &copies);
    ASSERT_NE(loaded, nullptr) << where;
    EXPECT_TRUE(same_record(*loaded, record_)) << where << ": came up as " << loaded->ShortDebugString();
    EXPECT_TRUE(take_side_files().empty()) << where << ": dravo.conf replaced";
    EXPECT_EQ(copies.size(), std::size(kDrives)) << where << ": a drive answered no copy";
    for (const ConfigCopy& copy : copies) EXPECT_TRUE(same_record(copy.record, record_)) << where << ": " << copy.drive;
    EXPECT_EQ(member->CheckMetadata(record_.config_epoch(), record_.uuid_high(), record_.uuid_low()), 0) << where;
    EXPECT_NE(member->state(), dvapi::PDS_OFFLINE) << where;
    flip(region, part_at + bit / 8, static_cast<int>(bit % 8));
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, ConfigCopyFlipSweep, ::testing::ValuesIn(regions()),
                         [](const ::testing::TestParamInfo<Region>& info) { return info.param.name; });

}  // namespace
}  // namespace store_test
