// The LED path as a drive uses it, on the default simulated machine with the
// LED files the server ships: the platform configuration is found from the
// machine's identity, applied, and a drive's patterns show in `dravo-sim leds`
// and in the PCI image.
#include <gtest/gtest.h>

#include "platform/sim/control/control_commands.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine_file.h"
#include "server/led/led_manager.h"
#include "server/led/tests/led_machine.h"

namespace {

class LedPlatformTest : public led_test::LedMachineTest {
 protected:
  const char* machine_text() const override { return default_text_.c_str(); }

  void install_shipped_files() {
    std::string error;
    ASSERT_EQ(sim::install_led_conf(DRAVO_LED_CONF_DIR, &error), 0) << error;
  }

  // The `dravo-sim leds` line of a port.
  std::string leds_line(const std::string& port) {
    std::vector<std::string> lines;
    EXPECT_EQ(sim::control_commands()({"leds"}, lines), "");
    for (const std::string& line : lines)
      if (line.starts_with("port " + port + " ")) return line;
    return "";
  }

  std::string default_text_{sim::default_machine_text()};
};

TEST_F(LedPlatformTest, DriveStatesShowOnTheDefaultMachine) {
  install_shipped_files();
  DravoLedManager leds(driver_);
  dvapi::LedConfig config;
  ASSERT_EQ(leds.load_platform_config(config), 0);
  EXPECT_EQ(config.led_bdf_size(), 8);
  leds.set_config(config);

  constexpr std::uint64_t kPort = 0x200000;  // above nvme0 (0000:21:00.0), slot 1
  leds.load_port_regs(kPort, -1);
  int slot = -1;
  ASSERT_EQ(leds.slot_of(kPort, slot), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(leds_line("0000:20:00.0"), "port 0000:20:00.0 slot=1 power=off attention=off npem=0x05");

  PdLedInfo info;
  info.slot_port = kPort;
  info.device_location = 0x210000;
  info.state = dvapi::PDS_ONLINE;
  struct Step {
    const char* what;
    int state;
    bool locate;
    std::uint8_t npem;
  } steps[] = {{"normal", dvapi::PDS_ONLINE, false, 0x05},
               {"locate", dvapi::PDS_ONLINE, true, 0x09},
               {"missing", dvapi::PDS_MISSING, false, 0x01},
               {"failure", dvapi::PDS_FAILED, false, 0x11}};
  for (const Step& step : steps) {
    info.state = step.state;
    if (step.locate)
      leds.set_locate_pattern(info);
    else
      leds.set_state_pattern(info);
    EXPECT_EQ(npem_control(kPort), step.npem) << step.what;
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "port 0000:20:00.0 slot=1 power=off attention=off npem=0x%02x", step.npem);
    EXPECT_EQ(leds_line("0000:20:00.0"), expected) << step.what;
  }
  leds.release_drive(info);
  EXPECT_EQ(npem_control(kPort), 0x05);
}

}  // namespace
