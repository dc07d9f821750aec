/*
 * Fixes the results of the name tables and small helpers: number to text, text to number, state
 * predicates, a clock, string splitting and the xorshift scrambler. The name and parse tests hand
 * a function pointer and a table of cases to expect_names or expect_parsed, which report the
 * failing value or text. The tables also hold inputs that match nothing, to fix what each function
 * falls back to.
 */
#include "server/base/state_names.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct NameCase {
  int value;
  const char* text;
};

using NameFunction = std::string (*)(int);

void expect_names(NameFunction name, const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) EXPECT_EQ(name(c.value), c.text) << "value " << c.value;
}

TEST(StateNames, PhysicalDriveStates) {
  expect_names(pd_state_name, {{0, "unknown"}, {1, "online"}, {2, "unknown"}, {3, "failed"},
                               {4, "offline"}, {5, "rebuild"}, {6, "missing"},
                               {7, "unconfigured good"}, {8, "unconfigured bad"},
                               {9, "unknown"}, {-1, "unknown"}});
}

TEST(StateNames, PhysicalDriveTypes) {
  expect_names(pd_type_name, {{0, "UNKNOWN"}, {1, "NVME_PCI"}, {2, "NVME_FABRIC"}, {3, "SCSI"},
                              {4, "FAKE"}, {5, "GENERIC_BLK"}, {6, "NVME_FABRIC_NS"},
                              {7, "UNKNOWN"}});
}

TEST(StateNames, DriveGroupStates) {
  expect_names(dg_state_name, {{0, "unknown"}, {1, "offline"}, {2, "optimal"}, {3, "degraded"},
                               {4, "partially degraded"}, {5, "recovery"}, {6, "failed"},
                               {7, "init"}, {8, "resync"}, {9, "rescue"}, {10, "unknown"}});
}

TEST(StateNames, RaidLevels) {
  expect_names(raid_level_name, {{0, "UNKNOWN"}, {1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"},
                                 {4, "RAID5"}, {5, "RAID6"}, {6, "UNKNOWN"}});
}

TEST(StateNames, RebuildSpeeds) {
  // The named speeds are 1, 4 and 16, not a run of numbers; 2 lies between two of them and must
  // not be rounded to either.
  expect_names(rebuild_speed_name,
               {{0, "(null)"}, {1, "low"}, {4, "normal"}, {16, "high"}, {32, "(null)"}, {2, "(null)"}});
}

TEST(StateNames, LedValues) {
  expect_names(led_pattern_name, {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"},
                                  {4, "hotspare"}, {5, "unknown"}, {6, "missing"}, {7, "unknown"}});
  expect_names(led_state_name, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}, {3, "UNKNOWN"}});
  expect_names(led_type_name, {{0, "PWR"}, {1, "ATTN"}, {2, "UNKNOWN"}});
}

struct ParseCase {
  const char* text;
  int value;
};

using Parser = int (*)(const std::string&);

void expect_parsed(Parser parse, const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) EXPECT_EQ(parse(c.text), c.value) << '"' << c.text << '"';
}

TEST(StateNames, ParseLedPatternIgnoresCase) {
  expect_parsed(parse_led_pattern, {{"NORMAL", 0}, {"failure", 1}, {"Rebuild", 2}, {"lOcAtE", 3},
                                    {"HOTSPARE", 4}, {"missing", 6}, {"none", 0}, {"", 0}});
}

TEST(StateNames, ParseLedStateTakesThreeSpellingsOnly) {
  // The accepted spellings are all lower case, all upper case, and first letter upper. The other
  // mixtures give 0, the same value as off, so the result alone does not tell a misspelling from
  // off.
  expect_parsed(parse_led_state, {{"on", 1}, {"ON", 1}, {"On", 1}, {"oN", 0}, {"blink", 2},
                                  {"BLINK", 2}, {"Blink", 2}, {"bLINK", 0}, {"off", 0}, {"", 0}});
}

TEST(StateNames, ParseLedTypeIgnoresCase) {
  expect_parsed(parse_led_type, {{"PWR", 0}, {"pwr", 0}, {"Attn", 1}, {"", 2}, {"power", 2}});
}

TEST(StateNames, ParsePdMarkerLowersFirst) {
  expect_parsed(parse_pd_marker, {{"offline", 1}, {"ONLINE", 2}, {"Bad", 3}, {"GOOD", 4},
                                  {"goods", 0}, {"", 0}});
}

TEST(StateNames, ParseEventSeverityIsExact) {
  expect_parsed(parse_event_severity, {{"info", 10}, {"warning", 20}, {"error", 30},
                                       {"critical", 40}, {"fatal", 50}, {"Warning", 10},
                                       {"warn", 10}, {"", 10}});
}

TEST(StateNames, Predicates) {
  const std::array<bool, 11> active = {false, true, false, false, false, true,
                                       false, false, false, false, false};
  const std::array<bool, 11> has_metadata = {false, true, false, false, false, true,
                                             false, true, false, false, false};
  const std::array<bool, 11> online = {false, false, true, true, true, true,
                                       false, true, true, true, false};
  // One index serves two numberings: drive states for the first two tables, drive group states for
  // the third. State 7 is an unconfigured good drive, which has metadata but is not active, and
  // also a group in init, which counts as online.
  for (int state = 0; state <= 10; ++state) {
    EXPECT_EQ(pd_state_is_active(state), active[state]) << state;
    EXPECT_EQ(pd_state_has_metadata(state), has_metadata[state]) << state;
    EXPECT_EQ(dg_state_is_online(state), online[state]) << state;
  }
}

TEST(StateNames, MonotonicSecondsNeverGoBack) {
  const std::int64_t first = monotonic_seconds();
  EXPECT_GE(monotonic_seconds(), first);
}

TEST(StateNames, SplitString) {
  struct SplitCase {
    const char* text;
    std::vector<std::string> tokens;
  };
  // The separator is a set of characters: in the first case both the comma and the space split,
  // and empty tokens are dropped. Text without a token, be it empty or separators alone, comes
  // back whole as one entry.
  const std::vector<SplitCase> cases = {
      {"1, 2,,3", {"1", "2", "3"}},
      {", ,", {", ,"}},
      {"", {""}},
      {"a", {"a"}},
      {" a ", {"a"}},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> out;
    split_string(c.text, ", ", out);
    EXPECT_EQ(out, c.tokens) << '"' << c.text << '"';
  }
}

TEST(StateNames, SplitStringAppends) {
  std::vector<std::string> out = {"kept"};
  split_string("x y", " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// Seed 1: the first step gives 0x0000000040822041 (1 ^ 1<<13 = 0x2001; ^ >>7 = 0x2041;
// ^ <<17 = 0x40822041); the second gives 0x100041060c011441.
TEST(XorshiftScramble, KnownKeystreamForSeedOne) {
  // The buffer starts as zeros, so what comes out is the keystream itself. A whole word takes the
  // state low byte first: 0x40822041 becomes 41 20 82 40 and four zeros.
  std::array<unsigned char, 8> word{};
  xorshift_scramble(word.data(), word.size(), 1);
  EXPECT_EQ(word, (std::array<unsigned char, 8>{0x41, 0x20, 0x82, 0x40, 0, 0, 0, 0}));

  // The ninth byte takes a second step and that state's top byte.
  std::array<unsigned char, 9> nine{};
  xorshift_scramble(nine.data(), nine.size(), 1);
  EXPECT_EQ(nine, (std::array<unsigned char, 9>{0x41, 0x20, 0x82, 0x40, 0, 0, 0, 0, 0x10}));

  // A tail of several bytes runs from the top byte down.
  std::array<unsigned char, 3> tail{};
  // The seed is the state after the first step from seed 1, so one step gives 0x100041060c011441,
  // whose top three bytes are 10, 00 and 41.
  xorshift_scramble(tail.data(), tail.size(), 0x40822041);
  EXPECT_EQ(tail, (std::array<unsigned char, 3>{0x10, 0x00, 0x41}));
}

TEST(XorshiftScramble, EmptyBufferIsUntouched) {
  unsigned char byte = 0x5a;
  xorshift_scramble(&byte, 0, 1);
  EXPECT_EQ(byte, 0x5a);
}

TEST(XorshiftScramble, TwoRunsRestore) {
  // 37 bytes are four whole words and a tail of five, so both paths must be undone. The last fill
  // value is 36 * 7 + 3 = 255, so the cast cuts nothing.
  std::vector<unsigned char> data(37);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  const auto original = data;
  xorshift_scramble(data.data(), data.size(), 0x123456789abcdef0ULL);
  EXPECT_NE(data, original);
  xorshift_scramble(data.data(), data.size(), 0x123456789abcdef0ULL);
  EXPECT_EQ(data, original);
}

}  // namespace
