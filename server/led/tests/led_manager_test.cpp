/*
 * Runs DravoLedManager against the simulated PCI bus and BMC and checks the register bytes,
 * configuration writes, IPMI requests and log lines it produces. A port has to be recorded first,
 * by set_config from led_bdf or by load_port_regs; set_pattern or set_state_pattern then reaches
 * it, through NPEM Control or Slot Control depending on the port. Results are read back from the
 * registers, or, where order and number of writes matter, from the commands the driver received
 * since a remembered count.
 */
#include "server/led/led_manager.h"

#include <gtest/gtest.h>

#include "server/base/process_singletons.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/tests/led_machine.h"

namespace {

using led_test::kBarePort;
using led_test::kHighPort;
using led_test::kIncapablePort;
using led_test::kNpemPort;
using led_test::kSlotCtlPort;
using led_test::PciWrite;

// Slot Control is written one byte at a time. The low byte holds the attention field in bits 7:6
// (0x40 on, 0x80 blink, 0xC0 off), and the next byte holds the power field in bits 1:0 (1 on, 2
// blink, 3 off).
constexpr std::uint32_t kAttn = led_test::kSlotControl;
constexpr std::uint32_t kPwr = led_test::kSlotControl + 1;

// Setting bit 16 adds one to the bus number because the ports used here sit on even buses:
// 0x200000 becomes 0x210000.
PdLedInfo at_port(std::uint64_t port, int state = dvapi::PDS_ONLINE, bool hotspare = false) {
  PdLedInfo info;
  info.slot_port = static_cast<std::int64_t>(port);
  info.device_location = port | 0x10000;  // the controller on the port's secondary bus
  info.state = state;
  info.hotspare = hotspare;
  return info;
}

// A configuration whose led_bdf lists the ports (domain 0).
dvapi::LedConfig config_with_ports(std::initializer_list<std::uint64_t> ports) {
  dvapi::LedConfig config;
  for (std::uint64_t port : ports) {
    // The low 24 bits carry bus, device and function, and the rest is the domain: kHighPort splits
    // into 0x400000 and 0x10000.
    config.add_led_bdf(static_cast<std::uint32_t>(port & 0xFFFFFF));
    config.add_led_domain(static_cast<std::uint32_t>(port >> 24));
  }
  return config;
}

void set_pair(dvapi::LedConfig& config, int pattern, dvapi::LedState pwr, dvapi::LedState attn) {
  (*config.mutable_pattern())[pattern].set_pwr(pwr);
  (*config.mutable_pattern())[pattern].set_attn(attn);
}

class LedManagerTest : public led_test::LedMachineTest {};

// Bit 0 of each byte is NPEM Enable, and at most one further bit gives the indication: 0x11 adds
// Fail, 0x21 Rebuild, 0x81 Hot Spare, 0x05 OK. Missing sets enable alone. The hotspare flag counts
// for an unconfigured good drive but not for an online one.
TEST_F(LedManagerTest, DriveStatesShowTheirPatterns) {
  struct Case {
    int state;
    bool hotspare;
    std::uint8_t npem;
  } cases[] = {
      {dvapi::PDS_FAILED, false, 0x11},           {dvapi::PDS_UNCONFIGURED_BAD, false, 0x11},
      {dvapi::PDS_REBUILD, false, 0x21},          {dvapi::PDS_MISSING, false, 0x01},
      {dvapi::PDS_UNCONFIGURED_GOOD, true, 0x81}, {dvapi::PDS_UNCONFIGURED_GOOD, false, 0x05},
      {dvapi::PDS_ONLINE, true, 0x05},            {dvapi::PDS_OFFLINE, false, 0x05},
  };
  DravoLedManager leds(driver_);
  leds.set_config(config_with_ports({kNpemPort}));
  // One manager serves every case, so each state also has to clear the indication left by the one
  // before it.
  for (const Case& c : cases) {
    leds.set_state_pattern(at_port(kNpemPort, c.state, c.hotspare));
    EXPECT_EQ(npem_control(kNpemPort), c.npem) << "state " << c.state << " hotspare " << c.hotspare;
  }
}

// The NPEM byte replaces the low byte of NPEM Control; the indicator writes keep
// the other bits of their Slot Control bytes. Slot Control ports take the
// configured pairs, a port of a domain of 0x10000 or more the fixed ones.
TEST_F(LedManagerTest, PatternsReachEachPortKind) {
  // The last two columns are (power, attention) pairs: the first for ports that follow the
  // configured patterns, the second for the high-domain port, which keeps the built-in ones. Each
  // configured pair differs from its built-in pair, so a mix-up shows.
  struct Case {
    int pattern;
    std::uint8_t npem;
    std::pair<std::string, std::string> configured, defaults;
  } cases[] = {
      {0, 0x05, {"blink", "blink"}, {"off", "off"}}, {1, 0x11, {"on", "blink"}, {"off", "on"}},
      {2, 0x21, {"blink", "on"}, {"on", "on"}},       {3, 0x09, {"off", "blink"}, {"on", "off"}},
      {4, 0x81, {"on", "off"}, {"blink", "off"}},     {6, 0x01, {"off", "on"}, {"off", "off"}},
  };
  // kHighPort is left out because it is recorded separately below through load_port_regs.
  dvapi::LedConfig config = config_with_ports({kNpemPort, kSlotCtlPort, kIncapablePort});
  config.set_use_conf_pattern(true);
  set_pair(config, 0, dvapi::LS_BLINK, dvapi::LS_BLINK);
  set_pair(config, 1, dvapi::LS_ON, dvapi::LS_BLINK);
  set_pair(config, 2, dvapi::LS_BLINK, dvapi::LS_ON);
  set_pair(config, 3, dvapi::LS_OFF, dvapi::LS_BLINK);
  set_pair(config, 4, dvapi::LS_ON, dvapi::LS_OFF);
  set_pair(config, 6, dvapi::LS_OFF, dvapi::LS_ON);
  DravoLedManager leds(driver_);
  leds.set_config(config);
  leds.load_port_regs(kHighPort, -1);  // as an NVMe drive records its own port

  // Bits the manager does not own: Slot Control bits 0, 2, 10 and 12; NPEM bits 11:8.
  auto& pci = machine().pci();
  // 0x1405 is the set of foreign bits checked after each pattern; 0x03C0 fills both indicator
  // fields with ones, which means off.
  for (std::uint64_t port : {kSlotCtlPort, kIncapablePort, kHighPort})
    pci.write(port, led_test::kSlotControl, 2, 0x1405 | 0x03C0);
  pci.write(kNpemPort, led_test::kNpemControl, 4, 0x0A00);

  for (const Case& c : cases) {
    for (std::uint64_t port : {kNpemPort, kSlotCtlPort, kIncapablePort, kHighPort})
      leds.set_pattern(at_port(port), c.pattern);
    EXPECT_EQ(npem_control(kNpemPort), c.npem) << c.pattern;
    // The preset 0x0A00 puts 0x0A in the second byte of NPEM Control, so a write wider than one
    // byte would clear it.
    EXPECT_EQ(pci.read(kNpemPort, led_test::kNpemControl + 1, 1), 0x0Au);
    EXPECT_EQ(indicators(kSlotCtlPort), c.configured) << c.pattern;
    EXPECT_EQ(indicators(kIncapablePort), c.configured) << c.pattern;
    EXPECT_EQ(indicators(kHighPort), c.defaults) << c.pattern;
    for (std::uint64_t port : {kSlotCtlPort, kIncapablePort, kHighPort})
      EXPECT_EQ(slot_control(port) & 0x1405, 0x1405) << c.pattern;
  }
}

// Two different reasons for skipping: kBarePort is recorded but has neither NPEM nor indicators,
// while 0x300000 was never recorded. Each has its own warning, and neither may write a register.
TEST_F(LedManagerTest, PortsWithoutIndicatorsOrLocationKeepTheirLeds) {
  hw_test::LogCapture log;
  DravoLedManager leds(driver_);
  leds.set_config(config_with_ports({kBarePort}));
  const std::uint16_t before = slot_control(kBarePort);
  leds.set_pattern(at_port(kBarePort), 1);
  leds.set_pattern(at_port(0x300000), 1);
  EXPECT_EQ(slot_control(kBarePort), before);
  EXPECT_TRUE(log.has("warning BDF (0000:26:00.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(log.has("warning BDF (0000:30:00.0) not found in map, skip update led state with failure"));
}

// When a reset pattern is in force, its pair is written before the requested one, power ahead of
// attention. An unconfigured manager resets with the off pair (3, 0xC0), "rebuild" resets with (1,
// 0x40), and an empty text gives no reset, leaving two writes instead of four.
TEST_F(LedManagerTest, ResetPatternPrecedesEachSlotPattern) {
  struct Case {
    const char* name;
    bool configure;
    const char* reset;
    std::vector<PciWrite> writes;
  } cases[] = {
      {"before any configuration", false, "",
       {{kSlotCtlPort, kPwr, 3}, {kSlotCtlPort, kAttn, 0xC0}, {kSlotCtlPort, kPwr, 3}, {kSlotCtlPort, kAttn, 0x40}}},
      {"configured", true, "rebuild",
       {{kSlotCtlPort, kPwr, 1}, {kSlotCtlPort, kAttn, 0x40}, {kSlotCtlPort, kPwr, 3}, {kSlotCtlPort, kAttn, 0x40}}},
      {"empty", true, "", {{kSlotCtlPort, kPwr, 3}, {kSlotCtlPort, kAttn, 0x40}}},
  };
  for (const Case& c : cases) {
    DravoLedManager leds(driver_);
    dvapi::LedConfig config = config_with_ports({kSlotCtlPort});
    config.set_reset_pattern_before_set(c.reset);
    if (c.configure)
      leds.set_config(config);
    else
      leds.load_port_regs(kSlotCtlPort, 0);
    // Taken after the port is recorded, so that setup commands are not counted as writes of the
    // pattern.
    const std::size_t from = command_count();
    leds.set_pattern(at_port(kSlotCtlPort), 1);
    EXPECT_EQ(writes_since(from), c.writes) << c.name;
  }
}

// The NPEM port's failure byte 0x11 is sent again although only the other slot changed. The exact
// list also shows that no reset pair is sent, since the configuration leaves the reset pattern
// empty.
TEST_F(LedManagerTest, ChangingOneSlotRewritesEveryRecordedSlot) {
  DravoLedManager leds(driver_);
  leds.set_config(config_with_ports({kNpemPort, kSlotCtlPort}));
  leds.set_pattern(at_port(kNpemPort), 1);
  const std::size_t from = command_count();
  leds.set_pattern(at_port(kSlotCtlPort), 2);
  EXPECT_EQ(writes_since(from), (std::vector<PciWrite>{{kNpemPort, led_test::kNpemControl, 0x11},
                                                       {kSlotCtlPort, kPwr, 1},
                                                       {kSlotCtlPort, kAttn, 0x40}}));
}

// The vendor text is not matched loosely: a change of case, a dropped full stop or a trailing
// space must leave the manager writing registers and sending nothing to the BMC.
TEST_F(LedManagerTest, VendorTextsOtherThanDellTakeTheRegisterPath) {
  for (const char* vendor : {"dell inc.", "Dell Inc", "DELL INC.", "Dell Inc. "}) {
    sim::Bmc::instance().reset();
    DravoLedManager leds(driver_);
    dvapi::LedConfig config = config_with_ports({kNpemPort});
    config.set_vendor(vendor);
    leds.set_config(config);
    leds.set_pattern(at_port(kNpemPort), 3);
    EXPECT_EQ(npem_control(kNpemPort), 0x09) << vendor;
    EXPECT_TRUE(sim::Bmc::instance().requests().empty()) << vendor;
  }
}

// Releasing writes the normal byte 0x05 and removes the slot from those re-applied on later
// changes.
TEST_F(LedManagerTest, ReleasedDriveShowsNormalAndIsForgotten) {
  DravoLedManager leds(driver_);
  leds.set_config(config_with_ports({kNpemPort, kSlotCtlPort}));
  leds.set_pattern(at_port(kNpemPort), 1);
  leds.release_drive(at_port(kNpemPort));
  EXPECT_EQ(npem_control(kNpemPort), 0x05);
  // A later change of another slot re-applies only the slots still known.
  const std::size_t from = command_count();
  leds.set_pattern(at_port(kSlotCtlPort), 2);
  // A slot still recorded would be rewritten here as well, so a write to the NPEM port would mean
  // the release did not forget it.
  for (const PciWrite& write : writes_since(from)) EXPECT_EQ(write.location, kSlotCtlPort);
}

// The entries run from bus 0x80 to 0xA7, and those past the first 32 are not recorded: index 31
// (bus 0x9F) gets slot 31, index 32 (bus 0xA0) is unknown. The machine has no such ports, so
// recording an id does not depend on the hardware being there.
TEST_F(LedManagerTest, FortyPortsConfigureThirtyTwo) {
  dvapi::LedConfig config;
  for (std::uint32_t i = 0; i < 40; ++i) {
    config.add_led_bdf(0x800000 + (i << 16));
    config.add_led_domain(0);
  }
  DravoLedManager leds(driver_);
  leds.set_config(config);
  int slot = 0;
  EXPECT_EQ(leds.slot_of(0x800000 + (31 << 16), slot), 0);
  EXPECT_EQ(slot, 31);
  EXPECT_EQ(leds.slot_of(0x800000 + (32 << 16), slot), -2);
  // A failed lookup sets the output to -1 instead of leaving the previous slot number in it.
  EXPECT_EQ(slot, -1);
}

// The slot id is the offset plus the position in led_bdf, counted with skipped entries. With
// offset 10 the ports at positions 0 and 2 get 10 and 12, and 11 stays unused; counting recorded
// ports alone would give 11 to the last one.
TEST_F(LedManagerTest, HighDomainEntryIsSkippedWithoutShiftingSlotIds) {
  dvapi::LedConfig config = config_with_ports({kNpemPort, kHighPort, kSlotCtlPort});
  config.set_slot_id_offset(10);
  DravoLedManager leds(driver_);
  leds.set_config(config);
  int slot = 0;
  EXPECT_EQ(leds.slot_of(kNpemPort, slot), 0);
  EXPECT_EQ(slot, 10);
  EXPECT_EQ(leds.slot_of(kHighPort, slot), -2);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(leds.slot_of(kSlotCtlPort, slot), 0);
  EXPECT_EQ(slot, 12);
  // A drive's own recording keeps the configured id.
  leds.load_port_regs(kSlotCtlPort, -1);
  EXPECT_EQ(leds.slot_of(kSlotCtlPort, slot), 0);
  EXPECT_EQ(slot, 12);
}

// Each gap is filled on its own: the entries that are present stay in use, and a missing one takes
// the built-in value with a warning.
TEST_F(LedManagerTest, IncompleteConfigurationKeepsBuiltInValues) {
  hw_test::LogCapture log;
  dvapi::LedConfig config;
  config.add_led_bdf(static_cast<std::uint32_t>(kSlotCtlPort));  // no led_domain entry
  config.set_use_conf_addr(true);
  // The keys are LedState values and the results are power field codes: off maps to 3, while on
  // and blink map to themselves.
  for (int state : {0, 1, 2}) (*config.mutable_pwr_state())[state] = state == 0 ? 3 : state;
  (*config.mutable_attn_state())[0] = 0xC0;
  (*config.mutable_attn_state())[1] = 0x40;
  config.set_use_conf_pattern(true);
  for (int pattern : {0, 2, 3, 4, 6}) set_pair(config, pattern, dvapi::LS_OFF, dvapi::LS_OFF);
  // Failure is given attention blink because that needs attn_state[2], the entry left out above.
  set_pair(config, 1, dvapi::LS_OFF, dvapi::LS_BLINK);
  // Pattern 4 was set to off/off like the others, so the blinking power indicator seen later can
  // come only from the built-in pair.
  config.mutable_pattern()->erase(4);
  DravoLedManager leds(driver_);
  leds.set_config(config);
  int slot = -1;
  EXPECT_EQ(leds.slot_of(kSlotCtlPort, slot), 0);  // domain read as 0
  leds.set_pattern(at_port(kSlotCtlPort), 1);
  EXPECT_EQ(slot_control(kSlotCtlPort) & 0xC0, 0x80);  // attention blink: the built-in 0x80
  leds.set_pattern(at_port(kSlotCtlPort), 4);
  EXPECT_EQ(indicators(kSlotCtlPort), (std::pair<std::string, std::string>{"blink", "off"}));
  // Each gap is reported once, even though patterns are applied repeatedly afterwards.
  EXPECT_EQ(log.starting_with("warning LED config has no attn_state[2]").size(), 1u);
  EXPECT_EQ(log.starting_with("warning LED config has no pattern[4]").size(), 1u);
  EXPECT_EQ(log.starting_with("warning LED config has no led_domain[0]").size(), 1u);
}

TEST_F(LedManagerTest, EnabledCommandRunsOnceAndReportsFailures) {
  // Only 0x30 0x70 is given a successful reply. 0x30 0x71 and 0x2C 0x70 are sent too but have no
  // scripted answer, which is how the cases reach a failure after sending.
  sim::Bmc::instance().script({0x30, 0x70, {}, {0x00, {}, 0}});
  // Commands are separated by "&&", an "ipmitool raw" prefix is accepted, and bytes are decimal or
  // 0x-prefixed hex up to 255. A failure while sending differs from one while parsing: "0x30 0x70
  // && 0x30 0x71" has already sent its first command when the error is logged.
  struct Case {
    const char* command;
    std::size_t requests;
    const char* logged;  // nullptr: neither message
  } cases[] = {
      {"ipmitool raw 0x30 0x70 0x0c 0 1", 1, "info LED config enabled"},
      {"abc", 0, "error Failed to enable LED. Command: abc"},
      {"0x30 0x70 && 0x30 0x71", 2, "error Failed to enable LED. Command: 0x30 0x70 && 0x30 0x71"},
      // Parsed whole: one bad command, and nothing at all is sent.
      {"0x30 0x70 && 0x30 0x7z", 0, "error Failed to enable LED. Command: 0x30 0x70 && 0x30 0x7z"},
      {"0x30 0x70 0x100", 0, "error Failed to enable LED. Command: 0x30 0x70 0x100"},
      {"0x30 0x70 256", 0, "error Failed to enable LED. Command: 0x30 0x70 256"},
      {"0x30 0x70 && 0x30", 0, "error Failed to enable LED. Command: 0x30 0x70 && 0x30"},
      {"0x30 0x70 1e", 0, "error Failed to enable LED. Command: 0x30 0x70 1e"},
      {"0x30 0x70 0x", 0, "error Failed to enable LED. Command: 0x30 0x70 0x"},
      // Only group-extension and OEM network functions: not chassis control.
      {"0x30 0x70 && 0x00 0x02 0x00", 0,
       "error Failed to enable LED. Command: 0x30 0x70 && 0x00 0x02 0x00"},
      {"0x2b 0x01", 0, "error Failed to enable LED. Command: 0x2b 0x01"},
      {"0x40 0x01", 0, "error Failed to enable LED. Command: 0x40 0x01"},
      {"44 0x70", 1, "error Failed to enable LED. Command: 44 0x70"},  // 0x2C is sent
      {"null", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    hw_test::LogCapture log;
    // The BMC keeps its requests across cases, so each case is measured as a difference from this
    // count.
    const std::size_t before = sim::Bmc::instance().requests().size();
    DravoLedManager leds(driver_);
    dvapi::LedConfig config;
    config.set_enabled_cmd(c.command);
    leds.set_config(config);
    EXPECT_EQ(sim::Bmc::instance().requests().size() - before, c.requests) << c.command;
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << c.command;
    } else {
      EXPECT_FALSE(log.has("LED config enabled")) << c.command;
      EXPECT_FALSE(log.has("Failed to enable LED")) << c.command;
    }
    // enabled() follows from having a configuration, not from the command: it is true even where
    // the command failed or was absent, until clear_config.
    EXPECT_TRUE(leds.enabled());
    leds.clear_config();
    EXPECT_FALSE(leds.enabled());
  }
  const auto requests = sim::Bmc::instance().requests();
  // The sum over all cases is 1 + 2 + 1: the first case, the pair whose second command fails, and
  // the decimal 44, which arrives as 0x2C.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].network_function, 0x30);
  EXPECT_EQ(requests[0].command, 0x70);
  EXPECT_EQ(requests[0].data, (std::vector<std::uint8_t>{0x0C, 0x00, 0x01}));
  EXPECT_EQ(requests[2].command, 0x71);
  EXPECT_EQ(requests[3].network_function, 0x2C);
}

// The singletons have to be created before instance() is used. Later calls return the same manager
// and ignore their argument, so a null handle does no harm once the first call has supplied one.
TEST_F(LedManagerTest, InstanceReturnsTheFirstManager) {
  ASSERT_EQ(create_process_singletons(), 0);
  const auto first = DravoLedManager::instance(driver_);
  const auto second = DravoLedManager::instance(nullptr);
  EXPECT_EQ(first, second);
  second->set_config(config_with_ports({kNpemPort}));
  second->set_pattern(at_port(kNpemPort), 1);
  EXPECT_EQ(npem_control(kNpemPort), 0x11);  // still the first handle
  // Watches the manager without keeping it alive. After the release, first and second still own
  // it, so its destructor has not run and the port keeps 0x11 instead of going back to the normal
  // 0x05.
  const std::weak_ptr<DravoLedManager> watch = first;
  release_process_singletons();
  EXPECT_FALSE(watch.expired());  // held here
  EXPECT_EQ(npem_control(kNpemPort), 0x11);
}

}  // namespace
