// The file weighed against the members' copies at start: a rebuild the file
// calls ended that no member's copy saw end resumes where the copies say.
#include <gtest/gtest.h>

#include "server/store/config_start_check.h"

namespace {

// The two values differ in one bit, PDF_DEGRADED, so a rebuild ends by clearing it and resumes by
// setting it again.
constexpr std::uint32_t kMember = dvapi::PDF_USED;
constexpr std::uint32_t kRebuilding = dvapi::PDF_USED | dvapi::PDF_DEGRADED;

// Hands the check whatever copies a case lists and ignores the record it is asked about, so no
// drive is read.
class GivenCopies final : public ConfigCopySource {
 public:
  std::vector<ConfigCopy> copies;
  std::vector<ConfigCopy> WholeCopies(const dvapi::DravoConfig*) override { return copies; }
};

std::string guid(int pd) { return "nqn.test:" + std::to_string(pd); }

// RAID1 DG0 of PD0 and PD1 at `epoch`, PD1 with `flags` at `rebuild_pos`.
dvapi::DravoConfig record(std::uint64_t epoch, std::uint32_t flags, std::uint64_t rebuild_pos) {
  dvapi::DravoConfig config;
  config.set_config_ver(4);
  config.set_config_epoch(epoch);
  // Each record gets the same uuid pair, so the file and its copies differ at most in the epoch
  // and in PD1's flags and position.
  config.set_uuid_low(1);
  config.set_uuid_high(2);
  dvapi::DriveGroupConfig& group = (*config.mutable_dg_map())[0];
  group.set_dg_id(0);
  group.set_mode(dvapi::DGM_RAID1);
  for (int pd = 0; pd < 2; ++pd) {
    dvapi::PhysicalDriveConfig& entry = (*config.mutable_pd_map_v3())[pd];
    entry.set_pd_id(pd);
    entry.set_guid(guid(pd));
    entry.set_dg_id(0);
    entry.set_flags(pd == 1 ? flags : kMember);
    // ~0ull goes with a drive that is not rebuilding. PD0 carries it throughout, so only PD1 can
    // be sent back to a position.
    entry.set_rebuild_pos(pd == 1 ? rebuild_pos : ~0ull);
    (*group.mutable_physical_drives_map())[pd] = guid(pd);
  }
  return config;
}

TEST(ConfigStartCheck, RebuildNoCopySawEndResumesAtTheCopiesPosition) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, dvapi::DravoConfig>> copies;  // member, its copy
    std::uint32_t flags;
    std::uint64_t rebuild_pos;
  };
  const Case cases[] = {
      {"every copy older, still rebuilding", {{0, record(10, kRebuilding, 800)}, {1, record(10, kRebuilding, 800)}},
       kRebuilding, 800},
      {"the lowest position of the copies", {{0, record(10, kRebuilding, 1600)}, {1, record(9, kRebuilding, 800)}},
       kRebuilding, 800},
      {"a copy of the file's epoch saw the end", {{0, record(11, kMember, ~0ull)}, {1, record(10, kRebuilding, 800)}},
       kMember, ~0ull},
      {"an older copy that shows it rebuilt", {{0, record(10, kMember, ~0ull)}, {1, record(10, kRebuilding, 800)}},
       kMember, ~0ull},
  };
  for (const Case& c : cases) {
    GivenCopies source;
    for (const auto& [member, copy] : c.copies) source.copies.push_back({guid(member), copy});
    // The file is at epoch 11 and calls PD1 rebuilt. The check corrects this record in place, and
    // the verdict is kKept even when PD1's entry changes. In the second case the copies stand at
    // 1600 and 800, and 800 wins although it comes from the older epoch 9. In the last two, one
    // copy showing PD1 rebuilt is enough to leave the file's word standing, whatever the other
    // copy says.
    dvapi::DravoConfig config = record(11, kMember, ~0ull);
    EXPECT_EQ(weigh_config_against_copies("dravo.conf", "", config, source), FileVerdict::kKept) << c.what;
    EXPECT_EQ(config.pd_map_v3().at(1).flags(), c.flags) << c.what;
    EXPECT_EQ(config.pd_map_v3().at(1).rebuild_pos(), c.rebuild_pos) << c.what;
  }
}

}  // namespace
