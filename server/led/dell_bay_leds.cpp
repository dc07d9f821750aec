/*
 * Sets a drive bay's LED state in two raw IPMI requests: the first maps the PCI address to a bay
 * and slot, the second writes the state for that pair. The codes in both depend on the server
 * generation, which is queried on demand and cached in generation_, so a failed query is tried
 * again at the next update.
 */
#include "server/led/dell_bay_leds.h"

#include <cerrno>

#include <spdlog/spdlog.h>

#include "server/led/ipmi_ms.h"

namespace {

constexpr std::uint32_t kResponseCapacity = 20;
constexpr std::uint8_t kOemNetFn = 0x30;
constexpr std::uint8_t kOemStorageCmd = 0xD5;
constexpr std::uint8_t kNoBay = 0xFF;

// Map and state codes of a server generation; {0, 0} for one not accepted.
struct GenerationCodes {
  std::uint8_t map_code;
  std::uint8_t state_code;
};
GenerationCodes generation_codes(std::uint8_t generation) {
  switch (generation) {
    case 0x10: case 0x11: return {0x07, 0x04};
    case 0x20: case 0x21: return {0x17, 0x14};
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51: return {0x37, 0x34};
    default: return {0, 0};
  }
}

}  // namespace

int DellBayLeds::learn_generation() {
  // Get System Info Parameters; byte 10 of the answer is the server generation.
  const IpmiRawRequest query{0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}};
  std::uint8_t response[kResponseCapacity] = {};
  std::uint32_t length = kResponseCapacity;
  std::uint8_t ccode = 0;
  if (ipmi_request(query, response, length, ccode) != 0) {
    spdlog::debug("Unable to issue IPMI command GetSystemInfo");
    return -EPERM;
  }
  // A short answer leaves byte 10 at its initial 0, which has no codes and is refused here, so
  // generation_ is only set to a value that has codes.
  if (generation_codes(response[10]).map_code == 0) {
    spdlog::debug("Unable to determine Dell Server type");
    return -EPERM;
  }
  generation_ = response[10];
  return 0;
}

void DellBayLeds::set_drive_led(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                std::uint16_t drive_state) {
  if (generation_ == 0 && learn_generation() < 0) return;
  const GenerationCodes codes = generation_codes(generation_);
  // The device takes the upper five bits and the function the lower three: device 3, function 1
  // gives 0x19.
  const auto devfn = static_cast<std::uint8_t>(device << 3 | (function & 7));

  const IpmiRawRequest drive_map{
      kOemNetFn, kOemStorageCmd, {0x01, codes.map_code, 0x06, 0x00, 0x00, 0x00, bus, devfn}};
  std::uint8_t response[kResponseCapacity] = {};
  std::uint32_t length = kResponseCapacity;
  std::uint8_t ccode = 0;
  const int rc = ipmi_request(drive_map, response, length, ccode);
  const std::uint8_t bay = response[7];
  const std::uint8_t slot = response[8];
  if (rc != 0 || bay == kNoBay || slot == kNoBay) {
    spdlog::error("Failed to find bay and slot of device {:x}:{:x}.{:x}", bus, device, function);
    return;
  }

  IpmiRawRequest set_state{kOemNetFn, kOemStorageCmd,
                           {0x00, codes.state_code, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot,
                            static_cast<std::uint8_t>(drive_state & 0xFF),
                            static_cast<std::uint8_t>(drive_state >> 8)}};
  // Pads the 12 bytes given above with zeros to a request of 20.
  set_state.data.resize(20, 0x00);
  std::uint8_t ignored[kResponseCapacity];
  // The first request replaced length with its response size, so the capacity is set again.
  length = kResponseCapacity;
  if (ipmi_request(set_state, ignored, length, ccode) != 0)
    spdlog::error("Failed to set drive state of device {:x}:{:x}.{:x}", bus, device, function);
}
