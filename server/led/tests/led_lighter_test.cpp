/*
 * Plays special patterns on simulated slot ports and checks what the power and attention
 * indicators show. A cycle is eight slots of 125 ms; set_config turns the configured steps into
 * slots, set_pattern enters a port into the cycle, and lighter_step writes the slot of the given
 * number. Most tests build the manager with Lighter::kManual and call lighter_step themselves, so
 * no timing is involved. The last two let the manager run its own thread and count the threads of
 * the process.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/led/tests/led_machine.h"

namespace {

using led_test::kIncapablePort;
using led_test::kNpemPort;
using led_test::kSlotCtlPort;
using Shown = std::pair<std::string, std::string>;  // (power, attention)

// The duration goes into the message unrounded and without the file parser's checks, so zero and
// oversized values reach the manager.
struct Step {
  dvapi::LedType type;
  dvapi::LedState state;
  std::uint32_t ms;
};

// The ports used here all lie in domain 0 and fit the 32-bit led_bdf. A port of a higher domain
// would lose its upper bits in the cast and needs its own led_domain value.
dvapi::LedConfig config_with_cycle(int pattern, std::initializer_list<Step> steps) {
  dvapi::LedConfig config;
  for (std::uint64_t port : {kNpemPort, kSlotCtlPort, kIncapablePort}) {
    config.add_led_bdf(static_cast<std::uint32_t>(port));
    config.add_led_domain(0);
  }
  dvapi::LedPatternSteps& cycle = (*config.mutable_special_pattern())[pattern];
  for (const Step& step : steps) {
    dvapi::LedPatternStep* added = cycle.add_pattern_steps();
    added->set_type(step.type);
    added->set_stat(step.state);
    added->set_ms(step.ms);
  }
  return config;
}

// The state is left at its default because these tests pass the pattern number directly instead of
// deriving it from the drive.
PdLedInfo at_port(std::uint64_t port) {
  PdLedInfo info;
  info.slot_port = static_cast<std::int64_t>(port);
  return info;
}

// Linux keeps one directory per thread under /proc/self/task, so the number of entries is the
// number of live threads.
std::size_t process_threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

class LedLighterTest : public led_test::LedMachineTest {};

// A step drives one indicator and the other shows off. 250 and 750 ms give 2 + 6 slots. 375 and
// 125 ms give 3 + 1, and those four slots are repeated to fill eight. With 250 ms followed by
// 4294967295 ms, two slots go to the first step, the remaining six to the second, and the third
// step gets none.
TEST_F(LedLighterTest, CyclesPlayEightSlots) {
  const Shown off{"off", "off"}, attn_on{"off", "on"}, attn_blink{"off", "blink"},
      pwr_blink{"blink", "off"}, pwr_on{"on", "off"};
  struct Case {
    const char* name;
    dvapi::LedConfig config;
    std::vector<Shown> slots;
  } cases[] = {
      {"locate blink",
       config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 250}, {dvapi::LT_ATTN, dvapi::LS_OFF, 750}}),
       {attn_on, attn_on, off, off, off, off, off, off}},
      {"one step", config_with_cycle(3, {{dvapi::LT_PWR, dvapi::LS_BLINK, 125}}),
       std::vector<Shown>(8, pwr_blink)},
      {"padded from its beginning",
       config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_BLINK, 375}, {dvapi::LT_PWR, dvapi::LS_ON, 125}}),
       {attn_blink, attn_blink, attn_blink, pwr_on, attn_blink, attn_blink, attn_blink, pwr_on}},
      {"unknown type drives attention", config_with_cycle(3, {{dvapi::LT_UNKNOWN, dvapi::LS_ON, 125}}),
       std::vector<Shown>(8, attn_on)},
      {"longer than a second: its first eight slots",
       config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 250}, {dvapi::LT_PWR, dvapi::LS_ON, 4294967295u},
                             {dvapi::LT_ATTN, dvapi::LS_BLINK, 125}}),
       {attn_on, attn_on, pwr_on, pwr_on, pwr_on, pwr_on, pwr_on, pwr_on}},
  };
  for (Case& c : cases) {
    DravoLedManager leds(driver_, DravoLedManager::Lighter::kManual);
    leds.set_config(c.config);
    leds.set_pattern(at_port(kSlotCtlPort), 3);
    for (unsigned step = 0; step < 8; ++step) {
      leds.lighter_step(step);
      EXPECT_EQ(indicators(kSlotCtlPort), c.slots[step]) << c.name << ", step " << step;
    }
  }
}

// 12,500,000 ms would be 100,000 slots, but the log line must list just the eight that are played,
// and appear once.
TEST_F(LedLighterTest, ACycleIsLoggedOnceAsItIsShown) {
  hw_test::LogCapture log;
  DravoLedManager leds(driver_, DravoLedManager::Lighter::kManual);
  leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 12'500'000}}));
  const std::string attn_on = "ATTN->ON";
  std::string shown = attn_on;
  for (int i = 1; i < 8; ++i) shown += ", " + attn_on;
  EXPECT_EQ(log.starting_with("debug locate: "), std::vector<std::string>{"debug locate: " + shown});
}

// Slots are counted in whole 125 ms units, so 0 and 100 ms yield none and there is no cycle to
// enter. Stepping must then leave the steady pair alone.
TEST_F(LedLighterTest, CycleWithoutWholeSlotIsNotStored) {
  DravoLedManager leds(driver_, DravoLedManager::Lighter::kManual);
  leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_BLINK, 0},
                                        {dvapi::LT_ATTN, dvapi::LS_BLINK, 100}}));
  leds.set_pattern(at_port(kSlotCtlPort), 3);  // the steady locate pair instead
  EXPECT_EQ(indicators(kSlotCtlPort), (Shown{"on", "off"}));
  leds.lighter_step(0);
  EXPECT_EQ(indicators(kSlotCtlPort), (Shown{"on", "off"}));
}

// The slot follows from the step number, not from when a port entered. The cycle is 1 + 2 + 3 + 2
// slots, so at step 2 both ports show power on; a port starting from its own beginning would show
// attention on.
TEST_F(LedLighterTest, PortsEnteringAtDifferentStepsShowTheSameSlot) {
  DravoLedManager leds(driver_, DravoLedManager::Lighter::kManual);
  leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 125},
                                        {dvapi::LT_PWR, dvapi::LS_ON, 250},
                                        {dvapi::LT_ATTN, dvapi::LS_BLINK, 375},
                                        {dvapi::LT_PWR, dvapi::LS_BLINK, 250}}));
  leds.set_pattern(at_port(kSlotCtlPort), 3);
  leds.lighter_step(0);
  leds.lighter_step(1);
  leds.set_pattern(at_port(kIncapablePort), 3);
  for (unsigned step = 2; step < 8; ++step) {
    leds.lighter_step(step);
    EXPECT_EQ(indicators(kIncapablePort), indicators(kSlotCtlPort)) << step;
  }
  // An NPEM port never plays a cycle: it gets its byte.
  leds.set_pattern(at_port(kNpemPort), 3);
  EXPECT_EQ(npem_control(kNpemPort), 0x09);
}

// Pattern 1 has no cycle here, so setting it must also remove the port from the lighter; otherwise
// the next step would overwrite the steady pair with the locate blink.
TEST_F(LedLighterTest, OtherPatternTakesThePortOutOfTheLighter) {
  DravoLedManager leds(driver_, DravoLedManager::Lighter::kManual);
  leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_BLINK, 1000}}));
  leds.set_pattern(at_port(kSlotCtlPort), 3);
  leds.set_pattern(at_port(kSlotCtlPort), 1);
  EXPECT_EQ(indicators(kSlotCtlPort), (Shown{"off", "on"}));
  leds.lighter_step(0);
  EXPECT_EQ(indicators(kSlotCtlPort), (Shown{"off", "on"}));
}

TEST_F(LedLighterTest, DestructorStopsTheLighterAndLeavesPortsNormal) {
  // Counted before the manager exists, so that the thread it starts is not part of the baseline.
  const std::size_t before = process_threads();
  {
    DravoLedManager leds(driver_);
    leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 500},
                                          {dvapi::LT_ATTN, dvapi::LS_BLINK, 500}}));
    leds.set_pattern(at_port(kSlotCtlPort), 3);
    leds.set_pattern(at_port(kNpemPort), 1);
    // The lighter plays the cycle: it has lit the attention indicator.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both steps light the attention indicator, so once the lighter has written, polling cannot
    // miss it in a dark phase. The deadline merely bounds the wait if nothing is ever written.
    while (indicators(kSlotCtlPort).second == "off" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(indicators(kSlotCtlPort).second, "off");
  }
  EXPECT_EQ(indicators(kSlotCtlPort), (Shown{"off", "off"}));
  EXPECT_EQ(npem_control(kNpemPort), 0x05);
  EXPECT_EQ(process_threads(), before);  // the lighter is joined: nothing writes any more
}

// A new configuration replaces the cycles but must not start another thread: the count stays at
// one above the baseline.
TEST_F(LedLighterTest, SecondConfigurationKeepsTheOneLighter) {
  const std::size_t before = process_threads();
  DravoLedManager leds(driver_);
  leds.set_config(config_with_cycle(3, {{dvapi::LT_ATTN, dvapi::LS_ON, 125}}));
  const std::size_t with_lighter = process_threads();
  leds.set_config(config_with_cycle(1, {{dvapi::LT_ATTN, dvapi::LS_BLINK, 125}}));
  EXPECT_EQ(process_threads(), with_lighter);
  EXPECT_EQ(with_lighter, before + 1);
}

}  // namespace
