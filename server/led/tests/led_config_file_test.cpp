/*
 * Writes small YAML files below the simulated machine's root, parses them into a dvapi::LedConfig
 * and checks the return code, the message fields and the log. The fixture keeps one message and
 * one log capture for a whole test, so a second parse lands on top of what the first left, which
 * is how a product file layered over a default file is exercised. Text that cannot be read or
 * converted gives -5, while a malformed special pattern is dropped with a warning and the parse
 * still returns 0.
 */
#include "server/led/led_config_file.h"

#include <gtest/gtest.h>

#include "server/hw/tests/log_capture.h"
#include "server/led/tests/led_machine.h"

namespace {

constexpr const char* kDefaultFile = R"(C:\conf\default.yaml)";
constexpr const char* kProductFile = R"(C:\conf\product.yaml)";

class LedConfigFileTest : public led_test::LedMachineTest {
 protected:
  int parse(const char* text, bool silent = false) {
    write_file(kProductFile, text);
    return parse_led_config(config_, kProductFile, silent);
  }
  // The keys come from a protobuf map, whose iteration order is unspecified, so compare the result
  // with a fixed list only where at most one entry is expected.
  std::vector<int> special_patterns() const {
    std::vector<int> out;
    for (const auto& entry : config_.special_pattern()) out.push_back(entry.first);
    return out;
  }

  dvapi::LedConfig config_;
  hw_test::LogCapture log_;
};

TEST_F(LedConfigFileTest, KeysFillTheMessage) {
  ASSERT_EQ(parse(R"(
vendor: "Dravo Systems"
product: DS-1000
enabled_cmd: "0x30 0x70"
init_all_led: true
slot_id_offset: 4
use_conf_addr: true
use_conf_pattern: true
led_bdf: [0x200000, 0x10000040000]
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xC0, on: 0x40, blink: 0x80}
led_pattern:
  failure: {pwr: Off, attn: On}
  hotspare: {pwr: BLINK, attn: off}
reset_pattern_before_set: rebuild
)"),
            0);
  EXPECT_TRUE(config_.auto_import());
  EXPECT_EQ(config_.vendor(), "Dravo Systems");
  EXPECT_EQ(config_.slot_id_offset(), 4u);
  // A port is split at bit 24: 0x10000040000 gives its low 24 bits, 0x040000, as led_bdf and the
  // rest, 0x10000, as led_domain.
  EXPECT_EQ(config_.led_bdf(1), 0x040000u);
  EXPECT_EQ(config_.led_domain(1), 0x10000u);
  EXPECT_EQ(config_.attn_state().at(2), 0x80u);
  // State words match regardless of case: On, BLINK and off are all understood here.
  EXPECT_EQ(config_.pattern().at(1).attn(), dvapi::LS_ON);
  EXPECT_EQ(config_.pattern().at(4).pwr(), dvapi::LS_BLINK);
  EXPECT_EQ(config_.pattern().at(6).pwr(), dvapi::LS_OFF);  // missing leaf: empty text, off
  EXPECT_EQ(config_.reset_pattern_before_set(), "rebuild");
  EXPECT_TRUE(log_.has("warning Missing LED config key \"[led_pattern][normal][pwr]\""));
}

TEST_F(LedConfigFileTest, DefaultFileAloneIsSilent) {
  write_file(kDefaultFile, "use_conf_addr: true\n");
  ASSERT_EQ(parse_led_config(config_, kDefaultFile, true), 0);
  // at() needs the key to exist, so the absent led_state section must still leave zero entries in
  // both maps.
  EXPECT_EQ(config_.pwr_state().at(1), 0u);
  EXPECT_EQ(config_.attn_state().at(2), 0u);
  EXPECT_TRUE(log_.messages_from(spdlog::level::warn).empty());
}

// The second parse overwrites a scalar even when its file lacks the key, so vendor falls back to
// empty, while led_bdf values are added behind those of the first file.
TEST_F(LedConfigFileTest, ProductFileReplacesScalarsAndAppendsPorts) {
  write_file(kDefaultFile, "vendor: Dravo\nled_bdf: [0x200000]\n");
  ASSERT_EQ(parse_led_config(config_, kDefaultFile, true), 0);
  ASSERT_EQ(parse("led_bdf: [0x220000]\n"), 0);
  EXPECT_EQ(config_.vendor(), "");
  EXPECT_TRUE(log_.has("warning Missing LED config key \"vendor\""));
  ASSERT_EQ(config_.led_bdf_size(), 2);
  EXPECT_EQ(config_.led_bdf(0), 0x200000u);
  EXPECT_EQ(config_.led_bdf(1), 0x220000u);
}

// A null becomes the text "null" for a string key, which the manager takes as no command. It has
// no bool or integer form, so there it fails the file.
TEST_F(LedConfigFileTest, NullValues) {
  ASSERT_EQ(parse("enabled_cmd:\nreset_pattern_before_set:\n"), 0);
  EXPECT_EQ(config_.enabled_cmd(), "null");
  for (const char* text : {"init_all_led:\n", "slot_id_offset:\n"}) {
    EXPECT_EQ(parse(text), -5) << text;
    EXPECT_FALSE(log_.starting_with("error Failed to parse C:\\conf\\product.yaml: ").empty());
  }
}

TEST_F(LedConfigFileTest, UnreadableFileFails) {
  EXPECT_EQ(parse_led_config(config_, R"(C:\conf\none.yaml)", false), -5);
  EXPECT_EQ(parse("vendor: [a, b]\n"), -5);
  EXPECT_EQ(parse("led_bdf: 7\n"), -5);
  EXPECT_EQ(parse("vendor: [open\n"), -5);
}

// Each step is rounded up to a multiple of 125 ms before the sum is held against 1000 ms. 100, 250
// and 625 become 125 + 250 + 625 = 1000 and are kept; 500 and 501 become 500 + 625 = 1125 and are
// dropped. 2147483647 would round to 2147483750, beyond int32, and must be rejected rather than
// wrap. A negative step is rejected although 500 - 250 is within the limit.
TEST_F(LedConfigFileTest, SpecialPatternCases) {
  struct Case {
    const char* name;
    const char* steps;
    std::vector<std::uint32_t> kept_ms;  // empty: dropped
    const char* warning;
  } cases[] = {
      {"rounded up, 1000 ms", "[{ATTN: [on, 100]}, {ATTN: [off, 250]}, {PWR: [blink, 625]}]",
       {125, 250, 625}, nullptr},
      {"over 1000 ms", "[{ATTN: [on, 500]}, {ATTN: [off, 501]}]", {},
       "warning \"locate\" special pattern period exceed 1000ms"},
      {"a negative step", "[{ATTN: [on, 500]}, {ATTN: [off, -250]}]", {},
       "warning \"locate\" special pattern period exceed 1000ms"},
      {"a step whose rounding leaves int32", "[{ATTN: [on, 125]}, {ATTN: [off, 2147483647]}]", {},
       "warning \"locate\" special pattern period exceed 1000ms"},
      {"a step as a sequence", "[[ATTN, on, 125]]", {}, "warning Unknown format of \"locate\" special pattern"},
      {"a step with two entries", "[{ATTN: [on, 125], PWR: [on, 125]}]", {},
       "warning Unknown format of \"locate\" special pattern"},
      {"three elements", "[{ATTN: [on, 125, 1]}]", {},
       "warning Unmatched arg number of \"locate\" special pattern step0"},
  };
  for (const Case& c : cases) {
    // Dropped cases expect an empty map, so nothing kept by an earlier case may remain.
    config_.Clear();
    ASSERT_EQ(parse((std::string("special_pattern:\n  locate: ") + c.steps + "\n").c_str()), 0) << c.name;
    if (c.kept_ms.empty()) {
      EXPECT_TRUE(config_.special_pattern().empty()) << c.name;
      EXPECT_TRUE(log_.has(c.warning)) << c.name;
      continue;
    }
    const auto& steps = config_.special_pattern().at(3).pattern_steps();
    ASSERT_EQ(static_cast<std::size_t>(steps.size()), c.kept_ms.size()) << c.name;
    for (int i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].ms(), c.kept_ms[i]) << c.name;
    // These types belong to the one kept case; another kept case would need three steps of the
    // same types.
    EXPECT_EQ(steps[0].type(), dvapi::LT_ATTN);
    EXPECT_EQ(steps[2].type(), dvapi::LT_PWR);
    EXPECT_EQ(steps[2].stat(), dvapi::LS_BLINK);
  }
}

// Both spellings lead to key 3, and the later list replaces the earlier one instead of extending
// it.
TEST_F(LedConfigFileTest, LaterSpellingOfOnePatternWins) {
  ASSERT_EQ(parse("special_pattern:\n  Locate: [{ATTN: [on, 125]}]\n  LOCATE: [{PWR: [on, 250]}]\n"), 0);
  ASSERT_EQ(special_patterns(), std::vector<int>{3});
  EXPECT_EQ(config_.special_pattern().at(3).pattern_steps(0).ms(), 250u);
}

// A value of the wrong kind inside a well-formed step fails the whole parse, unlike a misshapen
// step, which costs just its pattern.
TEST_F(LedConfigFileTest, UnconvertibleStepEndsTheFile) {
  EXPECT_EQ(parse("special_pattern:\n  locate: [{ATTN: [on, soon]}]\n"), -5);
  EXPECT_EQ(parse("special_pattern:\n  locate: [{ATTN: [{a: 1}, 125]}]\n"), -5);
}

}  // namespace
