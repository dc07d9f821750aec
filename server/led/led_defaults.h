// The manager's fixed tables, used for ports that take defaults (domains of
// 0x10000 and above) and for NPEM and BMC-driven bays. Never changed.
#pragma once

#include <cstdint>
#include <optional>

#include "server/led/led_settings.h"

// Power and attention state of a pattern; none for LP_NONE and unknown values.
constexpr std::optional<LedPair> default_pattern_pair(int pattern) {
  switch (pattern) {
    case kLpNormal: return LedPair{kLsOff, kLsOff};
    case kLpFailure: return LedPair{kLsOff, kLsOn};
    case kLpRebuild: return LedPair{kLsOn, kLsOn};
    case kLpLocate: return LedPair{kLsOn, kLsOff};
    case kLpHotspare: return LedPair{kLsBlink, kLsOff};
    case kLpMissing: return LedPair{kLsOff, kLsOff};
    default: return std::nullopt;
  }
}

// Slot Control values: power indicator bits 1:0 of the byte at Slot Control + 1,
// attention indicator bits 7:6 of the byte at Slot Control.
constexpr std::optional<std::uint32_t> default_register_value(int type, int state) {
  const bool pwr = type == kLtPwr;
  if (type != kLtPwr && type != kLtAttn) return std::nullopt;
  switch (state) {
    case kLsOn: return pwr ? 1u : 0x40u;
    case kLsBlink: return pwr ? 2u : 0x80u;
    case kLsOff: return pwr ? 3u : 0xC0u;
    default: return std::nullopt;
  }
}

// NPEM Control: bit 0 enable plus one indication (OK, Fail, Locate, Rebuild,
// Hot Spare); missing only enables.
constexpr std::optional<std::uint8_t> default_npem_byte(int pattern) {
  switch (pattern) {
    case kLpNormal: return 0x05;
    case kLpFailure: return 0x11;
    case kLpRebuild: return 0x21;
    case kLpLocate: return 0x09;
    case kLpHotspare: return 0x81;
    case kLpMissing: return 0x01;
    default: return std::nullopt;
  }
}

// The BMC's 16-bit drive-state code, sent low byte first.
constexpr std::uint16_t dell_drive_state_code(int pattern) {
  switch (pattern) {
    case kLpNormal: return 0x0002;
    case kLpFailure: return 0x0022;
    case kLpRebuild: return 0x0012;
    case kLpLocate: return 0x000A;
    case kLpHotspare: return 0x0006;
    case kLpMissing: return 0x0002;
    default: return 0x0000;
  }
}
