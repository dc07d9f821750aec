// Every crash point, drive by drive, of `replace pd` (crash_sweep.h): a
// pulled member of a degraded RAID1 and RAID5 group replaced by a drive of no
// PD. The new drive is wiped before the save; the members' commit follows,
// then the flush of the running members and the new one as the kernels exit
// and the relaunch's commit. The rebuild the replacement starts commits on
// after the answer; the `_rebuild_end` rows cut there instead.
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

// The same replacement cut inside its rebuild's end, on the given drives.
Operation at_rebuild_end(Operation op, const char* name, std::vector<int> cut) {
  op.name = name;
  op.parts = 1;
  op.cut = std::move(cut);
  op.rebuild_end = true;
  return op;
}

// The rebuild's end on the new drive and on nvme0, a running member.
const Operation kOperations[] = {
    kReplaceRaid1,
    kReplaceRaid5,
    at_rebuild_end(kReplaceRaid1, "replace_raid1_rebuild_end", {0, 2}),
    at_rebuild_end(kReplaceRaid5, "replace_raid5_rebuild_end", {0, 3}),
};

class ReplaceCrashSweep : public sweep::CrashSweep, public testing::WithParamInterface<sweep::Entry> {};

TEST_P(ReplaceCrashSweep, EveryCrashPointComesBackBothWays) { ASSERT_NO_FATAL_FAILURE(Sweep(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cuts, ReplaceCrashSweep, testing::ValuesIn(sweep::every_entry(kOperations)),
                         [](const auto& info) { return sweep::entry_name(info.param); });

}  // namespace
