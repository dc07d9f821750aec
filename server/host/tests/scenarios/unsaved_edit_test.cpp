// An edit whose save could not write dravo.conf is answered 13 and put back,
// in memory and, once the file is writable again, in the file.
//  1. PD0-PD3, a RAID5 DG of PD0-PD2 (PD3 free); the case's setup, saved.
//  2. dravo.conf made unwritable (its temporary file's name taken by a folder).
//  3. The edit answers 13 "Failed to save configuration"; what the case
//     observes reads as before.
//  4. The file writable again: the worker saves on its own; a kill and a
//     start, and the observed text is still the one from before.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using scenario::nqn;
using scenario::Result;

// Stands for the SED key file in a case's arguments.
constexpr const char* kKeyFile = "<key file>";

struct UnsavedEdit {
  const char* name;
  std::vector<std::string> setup;    // committed before the file is blocked
  std::vector<std::string> edit;     // answered 13
  std::vector<std::string> observe;  // a dravoctl command whose answer must not change
  std::vector<std::string> lines{};  // the observed lines hold one of these; none: all lines
  int code = 13;                     // dravoctl's exit: the status, or the per-drive failure
};
void PrintTo(const UnsavedEdit& edit, std::ostream* out) { *out << edit.name; }

class UnsavedEditIsUndone : public scenario::GroupScenario, public testing::WithParamInterface<UnsavedEdit> {
 protected:
  std::vector<std::string> Expand(std::vector<std::string> args) const {
    for (std::string& arg : args)
      if (arg == kKeyFile) arg = (root_ / "sed_keys.txt").string();
    return args;
  }

  // The observation's exit code and the lines it looks at.
  std::string Observe() const {
    const Result r = Dravoctl(Expand(GetParam().observe));
    std::string seen = std::to_string(r.code) + "\n";
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      const auto& wanted = GetParam().lines;
      if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& part) {
            return line.find(part) != std::string::npos;
          }))
        seen += line + "\n";
    }
    return seen;
  }
};

TEST_P(UnsavedEditIsUndone, in_memory_and_after_a_restart) {
  UseNvmeDrives(4, "256MiB");
  std::ofstream(root_ / "sed_keys.txt") << nqn(3) << ", secret-key-1\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0), nqn(1), nqn(2), nqn(3)});
  Ctl({"create", "dg", "-q", "RAID5", "0-2"});
  if (!GetParam().setup.empty()) Ctl(Expand(GetParam().setup));
  const std::string before = Observe();

  scenario::block_dravo_conf();
  const Result edited = Dravoctl(Expand(GetParam().edit));
  EXPECT_EQ(edited.code, GetParam().code) << edited.output;
  EXPECT_NE(edited.output.find("Failed to save configuration"), std::string::npos) << edited.output;
  EXPECT_EQ(Observe(), before);

  EXPECT_TRUE(scenario::unblock_dravo_conf_and_await_save());
  server_.reset();  // SIGKILL
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Observe(), before);
}

const std::vector<std::string> kDescribeCc{"describe", "cc"};
const std::vector<std::string> kDescribePd3{"describe", "pd", "3"};
const std::vector<std::string> kPdSettings{"State:", "hotspare =", "locating ="};
constexpr int kSomePdsFailed = 233;

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsavedEditIsUndone,
    testing::Values(
        UnsavedEdit{"cc_schedule_mode", {}, {"set", "cc", "schedule_mode", "daily", "2022/05/05", "12"}, kDescribeCc},
        UnsavedEdit{"cc_policy", {}, {"set", "cc", "policy", "auto_fix"}, kDescribeCc},
        UnsavedEdit{"cc_excluded_dgs", {}, {"set", "cc", "excluded_dgs", "0"}, kDescribeCc},
        // No page shows the speed: the refusal to set it again tells it (NVMe members: high).
        UnsavedEdit{"dg_rebuild_speed", {}, {"edit", "dg", "0", "rebuild_speed", "low"},
                    {"edit", "dg", "0", "rebuild_speed", "high"}},
        UnsavedEdit{"dg_locating", {}, {"edit", "dg", "0", "locating", "start"}, {"describe", "pd", "0"}, kPdSettings},
        UnsavedEdit{"pd_hotspare_global", {}, {"edit", "pd", "3", "hotspare", "global"}, kDescribePd3, kPdSettings, kSomePdsFailed},
        UnsavedEdit{"pd_hotspare_none", {"edit", "pd", "3", "hotspare", "0"}, {"edit", "pd", "3", "hotspare", "none"},
                    kDescribePd3, kPdSettings, kSomePdsFailed},
        UnsavedEdit{"pd_locating", {}, {"edit", "pd", "3", "locating", "start"}, kDescribePd3, kPdSettings, kSomePdsFailed},
        UnsavedEdit{"pd_marker", {}, {"edit", "pd", "3", "marker", "bad"}, kDescribePd3, kPdSettings, kSomePdsFailed},
        UnsavedEdit{"sed_key_added", {}, {"edit", "config", "sed", "file", kKeyFile}, {"describe", "config", "sed"}},
        UnsavedEdit{"sed_key_deleted", {"edit", "config", "sed", "file", kKeyFile}, {"delete", "config", "sed", nqn(3)},
                    {"describe", "config", "sed"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
