// A drive refused by `create pd` is never saved, whatever its siblings in the
// same call save, so it does not come back after a crash.
//
// Steps:
//  1. Start the server on the default machine.
//  2. nvme3's driver queries answer "not ready" for 4 s, and then report an
//     MDTS too small for the server: its creation retries for seconds and is
//     refused, long after nvme0-nvme2 came up.
//  3. `dravoctl create pd` of nvme0-nvme3: nvme3 is refused, the others are
//     PDs.
//  4. SIGKILL, so that no later save can drop a stale entry; start again.
//  5. `list pd` shows nvme0-nvme2 and no nvme3.
#include "server/host/tests/scenarios/scenario.h"

namespace {

using namespace std::chrono_literals;

class RefusedPd : public scenario::Scenario {};

TEST_F(RefusedPd, RefusedAmongCreatedSiblingsIsNotBackAfterACrash) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Hands({"not-ready", scenario::nqn(3), "4000"});
  Hands({"facts", scenario::nqn(3), "mdts=16"});

  const scenario::Result created =
      Dravoctl({"create", "pd", scenario::nqn(0), scenario::nqn(1), scenario::nqn(2), scenario::nqn(3)});
  ASSERT_NE(created.output.find("Failed to create PD with \"" + scenario::nqn(3) + "\""), std::string::npos)
      << created.output;
  const std::string before = Ctl({"list", "pd"});
  for (int drive = 0; drive < 3; ++drive)
    EXPECT_NE(before.find(scenario::nqn(drive)), std::string::npos) << before;
  EXPECT_EQ(before.find(scenario::nqn(3)), std::string::npos) << before;

  server_.reset();  // SIGKILL
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string after = Ctl({"list", "pd"});
  for (int drive = 0; drive < 3; ++drive)
    EXPECT_NE(after.find(scenario::nqn(drive)), std::string::npos) << after;
  EXPECT_EQ(after.find(scenario::nqn(3)), std::string::npos) << after;
  StopServer();
}

}  // namespace
