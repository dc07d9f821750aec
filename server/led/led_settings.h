// The LED manager's records: one per known slot port, and the working settings
// a LedConfig becomes. Patterns, states and types are the schema's values as
// plain integers (LedPattern, LedState, LedType).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kLpNormal = 0, kLpFailure = 1, kLpRebuild = 2, kLpLocate = 3,
                     kLpHotspare = 4, kLpNone = 5, kLpMissing = 6;
inline constexpr int kLsOff = 0, kLsOn = 1, kLsBlink = 2;
inline constexpr int kLtPwr = 0, kLtAttn = 1, kLtUnknown = 2;

// The vendor whose systems light their bays through the BMC, compared exactly.
inline constexpr const char* kDellVendor = "Dell Inc.";

struct LedPortRecord {
  std::int32_t slot_id = -1;      // -1: not assigned
  bool loaded = false;            // the indicator offsets below are valid
  std::uint32_t pwr_reg = 0;      // Slot Control + 1
  std::uint32_t attn_reg = 0;     // Slot Control
  std::uint32_t pwr_mask = 0;
  std::uint32_t attn_mask = 0;
  bool use_defaults = false;      // pairs and values from the fixed tables, never the settings
  bool supported = false;         // the port can show LEDs
  bool npem = false;              // driven through its NPEM control register
  std::uint32_t npem_ctrl = 0;    // offset of the NPEM control register
};

// One step of a special pattern, kSlotMs long: a LedType in the low 32 bits,
// a LedState in the high 32 bits.
using LedSlot = std::uint64_t;
inline constexpr std::uint64_t kSlotMs = 125;
constexpr LedSlot make_led_slot(std::uint32_t type, std::uint32_t state) {
  return std::uint64_t{state} << 32 | type;
}
constexpr int led_slot_type(LedSlot slot) { return static_cast<int>(slot & 0xFFFFFFFF); }
constexpr int led_slot_state(LedSlot slot) { return static_cast<int>(slot >> 32); }

// (power state, attention state)
using LedPair = std::pair<int, int>;

struct LedSettings {
  bool enabled = false;
  bool auto_import = false;
  std::string vendor;
  std::string product;
  std::string enabled_cmd;
  bool init_all_led = false;
  std::uint32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<std::uint64_t, LedPortRecord> ports;
  std::map<int, std::uint32_t> pwr_values{{kLsOff, 3}, {kLsOn, 1}, {kLsBlink, 2}};
  std::map<int, std::uint32_t> attn_values{{kLsOff, 0xC0}, {kLsOn, 0x40}, {kLsBlink, 0x80}};
  std::map<int, LedPair> pattern_pairs{{kLpNormal, {kLsOff, kLsOff}},
                                       {kLpFailure, {kLsOff, kLsOn}},
                                       {kLpRebuild, {kLsOn, kLsOn}},
                                       {kLpLocate, {kLsOn, kLsOff}},
                                       {kLpHotspare, {kLsBlink, kLsOff}}};
  std::map<int, std::vector<LedSlot>> special_patterns;
  // Shown on a slot port before each new slot pattern; kLpNone: no reset.
  std::int32_t reset_pattern = kLpNormal;
};
