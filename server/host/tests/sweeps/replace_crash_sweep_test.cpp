// Every crash point, drive by drive, of `replace pd` (crash_sweep.h): a
// pulled member of a degraded RAID1 and RAID5 group replaced by a drive of no
// PD. The new drive is wiped before the save; the members' commit follows,
// then the flush of the running members and the new one as the kernels exit
// and the relaunch's commit. The rebuild the replacement starts commits on
// after the answer; the `_rebuild_end` rows cut there instead, the
// `_mid_rebuild` rows cut the power while it runs, and the `spare_` row cuts
// a dedicated spare's swap for a pulled member, from the pull to its
// rebuild's end.
#include "server/host/tests/sweeps/crash_sweep.h"

namespace {

using scenario::nqn;
using sweep::Operation;
using sweep::Step;

const Operation kReplaceRaid1 = {.name = "replace_raid1",
                                 .drives = 3,
                                 .build = {},
                                 .change = {"replace", "pd", "1", nqn(2)},
                                 .undo = {},
                                 .phases = {{2}, {0, 2}, {0, 2}, {0, 2}},
                                 .steps = {Step::Wipe, Step::Commit, Step::Flush, Step::Commit},
                                 .group_members = 2,
                                 .group_mode = "RAID1",
                                 .drive_size = "80MiB",
                                 .pulled = 1,
                                 .parts = 2};

// Member 0 replaced instead: a RAID1 restarted dirty resyncs from member 0,
// so the new drive's data reaches both members and no resync masks its loss.
Operation member0_replaced(Operation op) {
  op.change = {"replace", "pd", "0", nqn(2)};
  op.phases = {{2}, {1, 2}, {1, 2}, {1, 2}};
  op.pulled = 0;
  return op;
}

const Operation kReplaceRaid5 = {.name = "replace_raid5",
                                 .drives = 4,
                                 .build = {},
                                 .change = {"replace", "pd", "2", nqn(3)},
                                 .undo = {},
                                 .phases = {{3}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3}},
                                 .steps = {Step::Wipe, Step::Commit, Step::Flush, Step::Commit},
                                 .group_members = 3,
                                 .drive_size = "80MiB",
                                 .pulled = 2,
                                 .forced_online = true,
                                 .parts = 2};

// nvme0 pulled from a healthy RAID1 group, whose dedicated spare nvme2 takes
// its place by itself (member 0, as above). Three rounds of a commit, the running members' flush
// as the kernels exit and the relaunch's commit: the pull's, the swap's, and
// the rebuild's end's, which the flush of the spare's rebuilt data opens. A
// free spare is written by every commit.
const Operation kSpareRaid1 = {.name = "spare_raid1",
                               .drives = 3,
                               .build = {{"create", "pd", "-q", nqn(2)}, {"edit", "pd", "2", "hotspare", "0"}},
                               .change = {},
                               .undo = {},
                               .phases = {{1, 2}, {1}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {2}, {1, 2}, {1, 2}, {1, 2}},
                               .steps = {Step::Commit, Step::Flush, Step::Commit, Step::Commit, Step::Flush,
                                         Step::Commit, Step::Flush, Step::Commit, Step::Flush, Step::Commit},
                               .group_members = 2,
                               .group_mode = "RAID1",
                               .drive_size = "80MiB",
                               .pulled = 0,
                               .walk = sweep::Walk::Swap,
                               .spare = 2};

// An operation cut elsewhere than up to its answer, on the given drives.
Operation walked(Operation op, const char* name, sweep::Walk walk, std::vector<int> cut) {
  op.name = name;
  op.parts = 1;
  op.cut = std::move(cut);
  op.walk = walk;
  if (walk == sweep::Walk::MidRebuild) {
    op.kills = {sweep::Kill::PowerCut};
    op.drive_size = "2GiB";  // a rebuild of seconds
  }
  return op;
}

// After the answer on the new drive and on a running member.
const Operation kOperations[] = {
    kReplaceRaid1,
    kReplaceRaid5,
    walked(member0_replaced(kReplaceRaid1), "replace_raid1_rebuild_end", sweep::Walk::RebuildEnd, {1, 2}),
    walked(kReplaceRaid5, "replace_raid5_rebuild_end", sweep::Walk::RebuildEnd, {0, 3}),
    walked(kReplaceRaid1, "replace_raid1_mid_rebuild", sweep::Walk::MidRebuild, {0, 2}),
    walked(kReplaceRaid5, "replace_raid5_mid_rebuild", sweep::Walk::MidRebuild, {0, 3}),
    walked(kSpareRaid1, "spare_raid1", sweep::Walk::Swap, {1, 2}),
};

class ReplaceCrashSweep : public sweep::CrashSweep, public testing::WithParamInterface<sweep::Entry> {};

TEST_P(ReplaceCrashSweep, EveryCrashPointComesBackBothWays) { ASSERT_NO_FATAL_FAILURE(Sweep(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cuts, ReplaceCrashSweep, testing::ValuesIn(sweep::every_entry(kOperations)),
                         [](const auto& info) { return sweep::entry_name(info.param); });

}  // namespace
