// Packed versions, the build version text and the configuration UUID text.
#include <spdlog/sinks/stdout_sinks.h>

#include "server/store/tests/config_machine.h"
#include "server/store/versions.h"

namespace store_test {
namespace {

class Versions : public ConfigMachineTest {};

TEST_F(Versions, BuildVersionTexts) {
  struct Case {
    const char* text;
    std::int64_t packed;
    const char* logged;  // a line the parse writes, or ""
  };
  // The first two numbers take 8 bits each and the last two 16 bits each, so 3.4.5-67 packs to
  // 0x030400050043.
  const std::int64_t v3456 = (3ll << 40) | (4ll << 32) | (5ll << 16) | 67;
  // Text after the third number, such as rc1, does not affect the value, and the last dashed
  // number is the build. A build above 65535 is capped to fit its 16 bits; text that does not
  // match gives -1.
  const Case cases[] = {
      {"3.4.5-67", v3456, "debug Dravo running version: 3.4.5-67"},
      {"3.4.5rc1-67.abc", v3456, "debug Dravo running version: 3.4.5rc1-67"},
      {"3.4.5-1-67", v3456, "debug Dravo running version: 3.4.5-1-67"},
      {"3.4.5-70000", (3ll << 40) | (4ll << 32) | (5ll << 16) | 65535,
       "warning Local build number 70000 detected; Build number set to 65535"},
      {"255.255.65535-65535", 0xFFFFFFFFFFFF, ""},
      {"3.4.5", -1, "error Faile to parse Dravo version string: 3.4.5"},
      {"", -1, "error Faile to parse Dravo version string: "},
      {"v3.4.5-6", -1, "error Faile to parse Dravo version string: v3.4.5-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_text(c.text), c.packed);
    if (*c.logged) {
      EXPECT_EQ(log_.count(c.logged), 1);
    }
  }
  EXPECT_EQ(parse_running_version(), parse_version_text(std::string(build_version_text())));
  EXPECT_GT(parse_running_version(), 0);
}

TEST_F(Versions, TextOfAPackedVersion) {
  EXPECT_EQ(version_to_string(0), "0.0.0-0");
  EXPECT_EQ(version_to_string(pack_version(3, 4, 5, 67)), "3.4.5-67");
  // Read in fields the number is 01, 02, 0002 and FFFF, so both 8-bit and 16-bit parts are
  // checked.
  EXPECT_EQ(version_to_string(0x1020002FFFF), "1.2.2-65535");
  EXPECT_EQ(product_line_name(), "Ostrevo");
}

TEST_F(Versions, ConfigUuidText) {
  dvapi::DravoConfig config;
  config.set_uuid_low(0x1122334455667788);
  config.set_uuid_high(0x99AABBCCDDEEFF00);
  // The low half comes first and each half is written from its lowest byte up: 0x1122334455667788
  // starts the text with 88776655.
  EXPECT_EQ(format_config_uuid(config), "88776655-4433-2211-00ff-eeddccbbaa99");
  config.set_uuid_low(0x1);
  config.set_uuid_high(0);
  EXPECT_EQ(format_config_uuid(config), "01000000-0000-0000-0000-000000000000");
}

// A death test matches what the child writes to stderr, so the log has to go there. The call
// stands inside the tested statement and therefore runs in the child alone, leaving the parent's
// captured log in place.
void log_to_stderr() { spdlog::set_default_logger(spdlog::stderr_logger_mt("death")); }

using VersionsDeathTest = Versions;

// Linux keeps the low 8 bits of the exit code: 999 arrives as 231.
TEST_F(VersionsDeathTest, NumberOutOfRangeEndsTheProcess) {
  // In this style the child starts the test program afresh instead of only forking, which suits a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((log_to_stderr(), pack_version(256, 0, 0, 0)), ::testing::ExitedWithCode(231),
              "BUGCHECK FAILED: dravo_version : 35");
  EXPECT_EXIT((log_to_stderr(), pack_version(1, 256, 0, 0)), ::testing::ExitedWithCode(231),
              "BUGCHECK FAILED: dravo_version : 36");
  // The third number has 16 bits, so 65536 is the first value too large; for the two before it
  // that is 256.
  EXPECT_EXIT((log_to_stderr(), pack_version(1, 1, 65536, 0)), ::testing::ExitedWithCode(231),
              "BUGCHECK FAILED: dravo_version : 37");
  // Text of the right form with a number out of range does not return -1: it reaches the same
  // check as pack_version and ends the process.
  EXPECT_EXIT((log_to_stderr(), parse_version_text("256.0.0-1")), ::testing::ExitedWithCode(231),
              "BUGCHECK FAILED: dravo_version : 35");
}

}  // namespace
}  // namespace store_test
