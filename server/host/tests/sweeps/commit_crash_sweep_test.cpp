// Every crash point, drive by drive, of the operations that write
// configuration copies (crash_sweep.h): a commit to one drive, to the four
// members of a RAID5 group (PD0's locate flag) and to three restricted
// members (their locators too); a PD deletion, which saves before it wipes;
// PD creations of one and of three drives beside a PD, at full and at
// restricted size, each new drive wiped before the save and given its first
// copy at the commit; a VD's creation and deletion beside VD0; a spare
// beside a group added and removed; and a group's creation (RAID5 of three,
// RAID0 of two beside a free PD) and deletion, each followed by the commit
// of the kernels' relaunch.
#include "server/host/tests/sweeps/crash_sweep.h"

namespace {

using scenario::nqn;
using sweep::Operation;

const Operation kOperations[] = {
    {.name = "commit_1",
     .drives = 1,
     .build = {{"create", "pd", "-q", nqn(0)}},
     .change = {"edit", "pd", "0", "locating", "start"},
     .undo = {{"edit", "pd", "0", "locating", "stop"}},
     .phases = {{0}}},
    {.name = "commit_4",
     .drives = 4,
     .build = {},
     .change = {"edit", "pd", "0", "locating", "start"},
     .undo = {{"edit", "pd", "0", "locating", "stop"}},
     .phases = {{0, 1, 2, 3}},
     .group_members = 4},
    {.name = "commit_3_restricted",
     .drives = 3,
     .build = {},
     .change = {"edit", "pd", "0", "locating", "start"},
     .undo = {{"edit", "pd", "0", "locating", "stop"}},
     .phases = {{0, 1, 2}},
     .group_members = 3,
     .member_size = {"--size", "100MiB"},
     .drive_size = "192MiB"},
    {.name = "delete_pd",
     .drives = 2,
     .build = {{"create", "pd", "-q", nqn(0), nqn(1)}},
     .change = {"delete", "pd", "1"},
     .undo = {{"create", "pd", "-q", nqn(1)}},
     .phases = {{0}, {1}}},
    {.name = "create_vd",
     .drives = 2,
     .build = {},
     .change = {"create", "vd", "0", "16MiB"},
     .undo = {{"delete", "vd", "0", "1"}},
     .phases = {{0, 1}},
     .group_members = 2,
     .group_mode = "RAID0",
     .vd0_size = "16MiB"},
    {.name = "delete_vd",
     .drives = 2,
     .build = {{"create", "vd", "0", "16MiB"}},
     .change = {"delete", "vd", "0", "1"},
     .undo = {{"create", "vd", "0", "16MiB"}},
     .phases = {{0, 1}},
     .group_members = 2,
     .group_mode = "RAID0",
     .vd0_size = "16MiB"},
    {.name = "add_spare",
     .drives = 3,
     .build = {{"create", "pd", "-q", nqn(2)}},
     .change = {"edit", "pd", "2", "hotspare", "0"},
     .undo = {{"edit", "pd", "2", "hotspare", "none"}},
     .phases = {{0, 1, 2}},
     .group_members = 2,
     .group_mode = "RAID1",
     .drive_size = "80MiB"},
    {.name = "remove_spare",
     .drives = 3,
     .build = {{"create", "pd", "-q", nqn(2)}, {"edit", "pd", "2", "hotspare", "global"}},
     .change = {"edit", "pd", "2", "hotspare", "none"},
     .undo = {{"edit", "pd", "2", "hotspare", "global"}},
     .phases = {{0, 1, 2}},
     .group_members = 2,
     .group_mode = "RAID1",
     .drive_size = "80MiB"},
    {.name = "create_pd_1",
     .drives = 2,
     .build = {{"create", "pd", "-q", nqn(0)}},
     .change = {"create", "pd", "-q", nqn(1)},
     .undo = {{"delete", "pd", "1"}},
     .phases = {{1}, {0, 1}}},
    {.name = "create_pd_1_restricted",
     .drives = 2,
     .build = {{"create", "pd", "-q", nqn(0)}},
     .change = {"create", "pd", "-q", "--size", "100MiB", nqn(1)},
     .undo = {{"delete", "pd", "1"}},
     .phases = {{1}, {0, 1}},
     .drive_size = "192MiB"},
    {.name = "create_pd_3",
     .drives = 4,
     .build = {{"create", "pd", "-q", nqn(0)}},
     .change = {"create", "pd", "-q", nqn(1), nqn(2), nqn(3)},
     .undo = {{"delete", "pd", "1-3"}},
     .phases = {{1, 2, 3}, {0, 1, 2, 3}}},
    {.name = "create_pd_3_restricted",
     .drives = 4,
     .build = {{"create", "pd", "-q", nqn(0)}},
     .change = {"create", "pd", "-q", "--size", "100MiB", nqn(1), nqn(2), nqn(3)},
     .undo = {{"delete", "pd", "1-3"}},
     .phases = {{1, 2, 3}, {0, 1, 2, 3}},
     .drive_size = "192MiB"},
    // The members wiped, then the group's commit and the relaunch's.
    {.name = "create_dg",
     .drives = 3,
     .build = {{"create", "pd", "-q", nqn(0), nqn(1), nqn(2)}},
     .change = {"create", "dg", "-q", "RAID5", "0-2"},
     .undo = {{"delete", "dg", "0"}},
     .phases = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
     .drive_size = "80MiB"},
    {.name = "create_dg_beside",
     .drives = 3,
     .build = {{"create", "pd", "-q", nqn(0), nqn(1), nqn(2)}},
     .change = {"create", "dg", "-q", "RAID0", "0-1"},
     .undo = {{"delete", "dg", "0"}},
     .phases = {{0, 1}, {0, 1, 2}, {0, 1, 2}},
     .drive_size = "80MiB"},
    // The group's commit, then the relaunch's.
    {.name = "delete_dg",
     .drives = 3,
     .build = {{"create", "pd", "-q", nqn(0), nqn(1), nqn(2)}, {"create", "dg", "-q", "RAID5", "0-2"}},
     .change = {"delete", "dg", "0"},
     .undo = {{"create", "dg", "-q", "RAID5", "0-2"}},
     .phases = {{0, 1, 2}, {0, 1, 2}},
     .drive_size = "80MiB"},
};

class CommitCrashSweep : public sweep::CrashSweep, public testing::WithParamInterface<sweep::Entry> {};

TEST_P(CommitCrashSweep, EveryCrashPointComesBackBothWays) { ASSERT_NO_FATAL_FAILURE(Sweep(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cuts, CommitCrashSweep, testing::ValuesIn(sweep::every_entry(kOperations)),
                         [](const auto& info) { return sweep::entry_name(info.param); });

}  // namespace
