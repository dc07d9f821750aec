/*
 * Checks bay lighting through the BMC by scripting its replies and comparing the requests it
 * recorded. An update is a chain of generation query, drive map query and set-state request, where
 * each answer decides the next step, so the number of requests shows how far it got. The replies
 * must be scripted before the update, and a later script for the same request replaces the earlier
 * one. The first test enters through DravoLedManager, the others call DellBayLeds directly.
 */
#include "server/led/dell_bay_leds.h"

#include <gtest/gtest.h>

#include "platform/win32_wmi.h"

#include "server/led/led_defaults.h"
#include "server/led/led_manager.h"
#include "server/led/tests/led_machine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Get System Info Parameters answering `generation` in byte 10; the drive map
// answering bay 2, slot 5; set drive state accepted.
void script_bmc(std::uint8_t generation) {
  Bytes info(11, 0x00);
  info[10] = generation;
  // The third field is the start of the request data to match, empty for any data. This tells
  // apart the two 0xD5 requests below, which begin with 0x01 and 0x00. The reply holds completion
  // code, data and provider result.
  sim::Bmc::instance().script({0x06, 0x59, {}, {0x00, info, 0}});
  // Bay 2 and slot 5 come back as bytes 8 and 9 of the set-state request.
  sim::Bmc::instance().script({0x30, 0xD5, {0x01}, {0x00, {0, 0, 0, 0, 0, 0, 0, 2, 5}, 0}});
  sim::Bmc::instance().script({0x30, 0xD5, {0x00}, {0x00, {}, 0}});
}

class DellBayLedsTest : public led_test::LedMachineTest {};

TEST_F(DellBayLedsTest, DriveMapAndSetStateRequests) {
  script_bmc(0x30);
  DravoLedManager leds(driver_);
  dvapi::LedConfig config;
  config.set_vendor("Dell Inc.");
  leds.set_config(config);
  PdLedInfo info;
  // The port is an NPEM one on purpose: the vendor must send the pattern to the BMC even so, which
  // the last check confirms.
  info.slot_port = static_cast<std::int64_t>(led_test::kNpemPort);
  info.device_location = 0x3B0000;  // 0000:3b:00.0
  leds.set_pattern(info, kLpFailure);
  info.device_location = 0x3B0201;  // 0000:3b:02.1
  leds.set_pattern(info, kLpLocate);

  const auto requests = sim::Bmc::instance().requests();
  // Three requests for the first pattern, then only map and state for the second: 3 + 2 = 5.
  ASSERT_EQ(requests.size(), 5u);  // the generation is asked once
  EXPECT_EQ(requests[0].network_function, 0x06);
  EXPECT_EQ(requests[0].command, 0x59);
  EXPECT_EQ(requests[0].data, (Bytes{0x00, 0xDD, 0x02, 0x00}));
  EXPECT_EQ(requests[1].network_function, 0x30);
  EXPECT_EQ(requests[1].command, 0xD5);
  EXPECT_EQ(requests[1].responder_address, 0x20);
  EXPECT_EQ(requests[1].data, (Bytes{0x01, 0x37, 0x06, 0x00, 0x00, 0x00, 0x3B, 0x00}));
  EXPECT_EQ(requests[2].data, (Bytes{0x00, 0x34, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 2, 5, 0x22,
                                     0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The last byte packs device and function: 02.1 gives 2 * 8 + 1 = 0x11, where 00.0 gave 0x00.
  EXPECT_EQ(requests[3].data, (Bytes{0x01, 0x37, 0x06, 0x00, 0x00, 0x00, 0x3B, 0x11}));
  // Each update sends only its own device: the second one the locate code.
  EXPECT_EQ(requests[4].data[10], 0x0A);
  EXPECT_EQ(npem_control(led_test::kNpemPort), 0x00);  // no register was touched
}

TEST_F(DellBayLedsTest, GenerationCodesSelectRequestCodes) {
  struct Case {
    std::uint8_t generation, map_code, state_code;
  } cases[] = {{0x10, 0x07, 0x04}, {0x21, 0x17, 0x14}, {0x51, 0x37, 0x34}};
  for (const Case& c : cases) {
    // Clearing the recorded requests and building a new DellBayLeds makes every case start with
    // its own generation query, so the indices below hold.
    sim::Bmc::instance().reset();
    script_bmc(c.generation);
    DellBayLeds bays;
    bays.set_drive_led(0x3B, 0, 0, dell_drive_state_code(kLpRebuild));
    const auto requests = sim::Bmc::instance().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].data[1], c.map_code);
    EXPECT_EQ(requests[2].data[1], c.state_code);
    EXPECT_EQ(requests[2].data[10], 0x12);
  }
}

TEST_F(DellBayLedsTest, UnknownGenerationSendsNothingAndAsksAgain) {
  script_bmc(0x60);
  DellBayLeds bays;
  bays.set_drive_led(0x3B, 0, 0, 0x0022);
  bays.set_drive_led(0x3B, 0, 0, 0x0022);
  const auto requests = sim::Bmc::instance().requests();
  // Two calls, two generation queries: an unknown generation is not kept, and neither call goes on
  // to the drive map.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, 0x59);
  EXPECT_EQ(requests[1].command, 0x59);
}

TEST_F(DellBayLedsTest, DeviceWithoutBaySetsNoState) {
  script_bmc(0x30);
  // Replaces the map reply of script_bmc. With 0xFF for bay and slot the chain ends after the map,
  // at two requests.
  sim::Bmc::instance().script({0x30, 0xD5, {0x01}, {0x00, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 0}});
  DellBayLeds bays;
  bays.set_drive_led(0x3B, 0, 0, 0x0022);
  EXPECT_EQ(sim::Bmc::instance().requests().size(), 2u);
}

// A completion code other than 0 is an answer: only a provider failure is not.
TEST_F(DellBayLedsTest, CompletionCodeIsNoFailure) {
  script_bmc(0x30);
  sim::Bmc::instance().script({0x30, 0xD5, {0x01}, {0xC0, {0, 0, 0, 0, 0, 0, 0, 1, 1}, 0}});
  DellBayLeds bays;
  bays.set_drive_led(0x3B, 0, 0, 0x0022);
  EXPECT_EQ(sim::Bmc::instance().requests().size(), 3u);
  // The generation is known by now, so this call adds only the map request that fails: 3 + 1 = 4.
  sim::Bmc::instance().script({0x30, 0xD5, {0x01}, {0x00, {}, plat::WBEM_E_PROVIDER_FAILURE}});
  bays.set_drive_led(0x3B, 0, 0, 0x0022);
  EXPECT_EQ(sim::Bmc::instance().requests().size(), 4u);
}

}  // namespace
