/*
 * Pins the install paths to their exact text below the program directory.
 */
#include "server/hw/sys/install_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(InstallPaths, BelowProgramFiles) {
  EXPECT_EQ(get_config_path(), R"(C:\Program Files\Ostrevo\conf\dravo.conf)");
  EXPECT_EQ(get_server_conf_path(), R"(C:\Program Files\Ostrevo\conf\dravoserver.conf)");
  EXPECT_EQ(get_event_db_path(), R"(C:\Program Files\Ostrevo\conf\event.db)");
  // Directory getters keep their trailing backslash, so a file name can be appended as it is. In
  // the raw string the last backslash is literal and does not escape the closing parenthesis.
  EXPECT_EQ(get_log_dir(), R"(C:\Program Files\Ostrevo\logs\)");
  EXPECT_EQ(get_log_file_path(), R"(C:\Program Files\Ostrevo\logs\dravo_server.log)");
  EXPECT_EQ(get_stdout_log_path(), R"(C:\Program Files\Ostrevo\logs\dravo_server.stdout.log)");
  EXPECT_EQ(get_led_conf_dir(), R"(C:\Program Files\Ostrevo\led_conf\)");
  EXPECT_EQ(get_led_vendor_yaml_path(), R"(C:\Program Files\Ostrevo\led_conf\vendor.yaml)");
}

}  // namespace
