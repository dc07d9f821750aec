// Every crash point, drive by drive, of `replace pd` (crash_sweep.h): a
// pulled member of a degraded RAID1 and RAID5 group replaced by a drive of no
// PD. The new drive is wiped before the save; the members' commit follows,
// then the flush of the running members and the new one as the kernels exit
// and the relaunch's commit. The rebuild the replacement starts commits on
// after the answer.
#include "server/host/tests/sweeps/crash_sweep.h"

namespace {

using scenario::nqn;
using sweep::Operation;
using sweep::Step;

const Operation kOperations[] = {
    {.name = "replace_raid1",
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
     .parts = 2},
    {.name = "replace_raid5",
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
     .parts = 2},
};

class ReplaceCrashSweep : public sweep::CrashSweep, public testing::WithParamInterface<sweep::Entry> {};

TEST_P(ReplaceCrashSweep, EveryCrashPointComesBackBothWays) { ASSERT_NO_FATAL_FAILURE(Sweep(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cuts, ReplaceCrashSweep, testing::ValuesIn(sweep::every_entry(kOperations)),
                         [](const auto& info) { return sweep::entry_name(info.param); });

}  // namespace
