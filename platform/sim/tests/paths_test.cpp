/*
 * Checks how host_path turns Windows paths into host paths below the folder that DRAVO_SIM_ROOT
 * names.
 */
#include "platform/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(HostPath, MapsDriveLetterUnderRoot) {
  ::setenv("DRAVO_SIM_ROOT", "/srv/machine", 1);
  struct Case { const char* windows; const char* host; };
  // The drive letter becomes an upper-case folder and either slash separates; a path without a
  // drive gets no root.
  const Case cases[] = {
      {R"(C:\Program Files\Ostrevo\dravo.conf)", "/srv/machine/C/Program Files/Ostrevo/dravo.conf"},
      {R"(c:\x)", "/srv/machine/C/x"},
      {"D:/logs/a.log", "/srv/machine/D/logs/a.log"},
      {R"(C:\)", "/srv/machine/C/"},
      {R"(relative\name.txt)", "relative/name.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::host_path(c.windows), c.host) << c.windows;
}

}  // namespace
