// Which drives a save must flush first: those whose data the new record
// vouches for beyond the record saved last.
#include <gtest/gtest.h>

#include "server/drive/vouched_data.h"

namespace {

constexpr std::uint64_t kNone = ~0ull;  // -1 as stored: no rebuild or sync left
constexpr std::uint32_t kMember = dvapi::PDF_USED;
constexpr std::uint32_t kRebuilding = dvapi::PDF_USED | dvapi::PDF_DEGRADED;

std::string guid(int pd) { return "pd" + std::to_string(pd); }

// RAID1 DG0 of PD0 and PD1, PD1's flags and rebuild position, the group's flags and sync position.
dvapi::DravoConfig record(std::uint32_t pd1_flags, std::uint64_t rebuild_pos, std::uint32_t dg_flags,
                          std::uint64_t sync_pos) {
  dvapi::DravoConfig config;
  for (int pd = 0; pd < 2; ++pd) {
    dvapi::PhysicalDriveConfig& entry = (*config.mutable_pd_map_v3())[pd];
    entry.set_pd_id(pd);
    entry.set_guid(guid(pd));
    entry.set_dg_id(0);
    entry.set_flags(pd == 1 ? pd1_flags : kMember);
    entry.set_rebuild_pos(pd == 1 ? rebuild_pos : kNone);
  }
  dvapi::DriveGroupConfig& group = (*config.mutable_dg_map())[0];
  group.set_mode(dvapi::DGM_RAID1);
  group.set_uuid(7);
  group.set_flags(dg_flags);
  group.set_sync_pos(sync_pos);
  (*group.mutable_physical_drives_map())[0] = guid(0);
  (*group.mutable_physical_drives_map())[1] = guid(1);
  return config;
}

TEST(VouchedData, RebuildsSyncsAndChecksThatMovedOn) {
  const std::set<std::string> none, rebuilt{guid(1)}, both{guid(0), guid(1)};
  struct Case {
    const char* what;
    dvapi::DravoConfig saved, next;
    std::set<std::string> flushed;
  };
  const Case cases[] = {
      {"rebuild ended", record(kRebuilding, 800, 0, kNone), record(kMember, kNone, 0, kNone), rebuilt},
      {"rebuild moved on", record(kRebuilding, 800, 0, kNone), record(kRebuilding, 1600, 0, kNone), rebuilt},
      {"rebuild where it was", record(kRebuilding, 800, 0, kNone), record(kRebuilding, 800, 0, kNone), none},
      {"replacement begins its rebuild", record(kMember, kNone, 0, kNone), record(kRebuilding, 0, 0, kNone), none},
      {"rebuild ended in a resync", record(kRebuilding, 800, dvapi::DGF_RESYNC, 0),
       record(kMember, kNone, dvapi::DGF_RESYNC, 0), rebuilt},
      {"resync moved on", record(kMember, kNone, dvapi::DGF_RESYNC, 0), record(kMember, kNone, dvapi::DGF_RESYNC, 64),
       both},
      {"resync ended", record(kMember, kNone, dvapi::DGF_RESYNC, 64), record(kMember, kNone, 0, kNone), both},
      {"init ended", record(kMember, kNone, dvapi::DGF_INIT, 64), record(kMember, kNone, 0, kNone), both},
      {"dirty start begins a resync", record(kMember, kNone, dvapi::DGF_DIRTY, kNone),
       record(kMember, kNone, dvapi::DGF_DIRTY | dvapi::DGF_RESYNC, 0), none},
      {"an edit vouching for nothing", record(kMember, kNone, 0, kNone),
       record(kMember | dvapi::PDF_LOCATING, kNone, 0, kNone), none},
  };
  for (const Case& c : cases) EXPECT_EQ(drives_vouched_anew(c.saved, c.next), c.flushed) << c.what;

  // A group deleted and made anew under the same id vouches for nothing of the old.
  dvapi::DravoConfig remade = record(kMember, kNone, 0, kNone);
  (*remade.mutable_dg_map())[0].set_uuid(8);
  EXPECT_EQ(drives_vouched_anew(record(kMember, kNone, dvapi::DGF_RESYNC, 0), remade), none);
  // A member that left its group vouches for nothing.
  dvapi::DravoConfig left = record(kMember, kNone, 0, kNone);
  (*left.mutable_pd_map_v3())[1].set_dg_id(-1);
  EXPECT_EQ(drives_vouched_anew(record(kRebuilding, 800, 0, kNone), left), none);
}

TEST(VouchedData, CheckPositionOrEndVouchesForTheRepairs) {
  const auto with_check = [](std::uint64_t pos, std::int64_t end) {
    dvapi::DravoConfig config = record(kMember, kNone, 0, kNone);
    dvapi::CCSubTask& sub = *config.mutable_cc_conf()->mutable_cur_task()->add_sub_tasks();
    sub.set_dg_id(0);
    sub.set_started_epoch(100);
    sub.set_cur_pos(pos);
    sub.set_end_epoch(end);
    return config;
  };
  const std::set<std::string> both{guid(0), guid(1)};
  EXPECT_EQ(drives_vouched_anew(with_check(0, 0), with_check(64, 0)), both);
  EXPECT_EQ(drives_vouched_anew(with_check(64, 0), with_check(64, 200)), both);
  EXPECT_TRUE(drives_vouched_anew(with_check(64, 0), with_check(64, 0)).empty());
  // Another check started since: its position is no progress of the saved one.
  dvapi::DravoConfig other = with_check(64, 0);
  other.mutable_cc_conf()->mutable_cur_task()->mutable_sub_tasks(0)->set_started_epoch(300);
  EXPECT_TRUE(drives_vouched_anew(with_check(32, 0), other).empty());
}

}  // namespace
