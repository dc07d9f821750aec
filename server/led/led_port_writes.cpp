// How a pattern becomes configuration-space writes on a slot port: the NPEM
// control byte, or the Slot Control indicator pair. Nothing is cached: every
// write reads the register back first.
#include <exception>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/pci/pci_device.h"
#include "server/hw/pci/pci_location.h"
#include "server/led/led_defaults.h"
#include "server/led/led_manager.h"

namespace {

constexpr std::uint8_t kPciExpressCapability = 0x10;
constexpr std::uint16_t kNpemCapability = 0x29;
// Relative to the start of the PCI Express capability, so probe_port adds it to the offset that
// find_capability returns.
constexpr std::uint32_t kSlotCapabilities = 0x14;
constexpr std::uint32_t kBothIndicatorsPresent = 0x18;  // attention (bit 3) and power (bit 4)
constexpr std::uint8_t kNpemCapable = 0x01;
// A function that does not answer reads as all ones, so update_pci_reg takes this byte as a failed
// read. A register that really holds 0xFF is therefore left unwritten too.
constexpr std::uint8_t kUnreadable = 0xFF;

// The register value of a state; none for a state outside OFF, ON and BLINK.
std::optional<std::uint32_t> register_value(const LedSettings& settings, const LedPortRecord& record,
                                            int type, int state) {
  if (state != kLsOff && state != kLsOn && state != kLsBlink) return std::nullopt;
  if (record.use_defaults) return default_register_value(type, state);
  const auto& values = type == kLtPwr ? settings.pwr_values : settings.attn_values;
  const auto it = values.find(state);
  // A valid state without a configured value gives 0, not none: the indicator is still written,
  // with its masked bits cleared.
  return it == values.end() ? 0u : it->second;
}

}  // namespace

void DravoLedManager::set_port_pattern(std::uint64_t location, int pattern) {
  const auto it = settings_.ports.find(location);
  if (it == settings_.ports.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}",
                 format_pci_location(location), led_pattern_name(pattern));
    return;
  }
  const LedPortRecord& record = it->second;
  // An NPEM port needs no indicator offsets: probe_port sets npem and npem_ctrl without touching
  // loaded.
  if (!record.npem && !record.loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}",
                 format_pci_location(location), led_pattern_name(pattern));
    return;
  }
  if (record.npem) {
    write_npem(location, record, pattern);
    return;
  }
  const int playing = special_pattern_of(location);
  // A different special pattern is ended before either kind of successor, so a plain pair written
  // below does not compete with one still playing.
  if (playing >= 0 && playing != pattern) unset_special_pattern(location);
  if (settings_.special_patterns.count(pattern)) {
    set_special_pattern(location, pattern, record);  // the lighter shows it from its next step
    return;
  }
  // Off for both is the fallback for a pattern without a pair. With the initial settings
  // kLpMissing (6) has none and turns both indicators off, while kLpFailure gives off and on,
  // which become the values 3 for power and 0x40 for attention.
  LedPair pair{kLsOff, kLsOff};
  if (record.use_defaults) {
    pair = default_pattern_pair(pattern).value_or(pair);
  } else if (const auto found = settings_.pattern_pairs.find(pattern);
             found != settings_.pattern_pairs.end()) {
    pair = found->second;
  }
  write_indicators(location, record, settings_, pair.first, pair.second);
}

// Each indicator gets its own read and write, power first. A failure on one is logged and does not
// keep the other from being tried.
void DravoLedManager::write_indicators(std::uint64_t location, const LedPortRecord& record,
                                       const LedSettings& settings, int pwr_state,
                                       int attn_state) {
  // A state outside OFF, ON and BLINK has no register value: that indicator is left alone.
  if (const auto pwr = register_value(settings, record, kLtPwr, pwr_state))
    update_pci_reg(location, record.pwr_reg, record.pwr_mask, *pwr);
  else
    spdlog::warn("BDF ({}) has no power value for state {}", format_pci_location(location), pwr_state);
  if (const auto attn = register_value(settings, record, kLtAttn, attn_state))
    update_pci_reg(location, record.attn_reg, record.attn_mask, *attn);
  else
    spdlog::warn("BDF ({}) has no attention value for state {}", format_pci_location(location),
                 attn_state);
}

void DravoLedManager::write_npem(std::uint64_t location, const LedPortRecord& record, int pattern) {
  spdlog::debug("Set ({}) LED state with {}", format_pci_location(location),
                led_pattern_name(pattern));
  const auto byte = default_npem_byte(pattern);
  if (!byte) {
    spdlog::warn("BDF ({}) has no NPEM byte for pattern {}", format_pci_location(location), pattern);
    return;
  }
  // The full mask drops every old bit, so the byte replaces the register. The read in
  // update_pci_reg still matters: it stops the write when the device does not answer.
  update_pci_reg(location, record.npem_ctrl, 0xFF, *byte);
}

// Bits under the mask come from the value, the others from the register: old 0xC5, mask 0xC0 and
// value 0x40 give 0x40 | 0x05 = 0x45. Access is by single byte, which keeps the write off the
// neighbouring registers. Failures and exceptions end here as log lines, so callers get no result
// to check.
void DravoLedManager::update_pci_reg(std::uint64_t location, std::uint32_t offset,
                                     std::uint32_t mask, std::uint32_t value) {
  try {
    const PciDevice device(location, driver_);
    const std::uint8_t old = device.read8(offset);
    if (old == kUnreadable) {
      spdlog::error("Read PCI configure space error(byte): {}", offset);
      return;
    }
    // The configured value is written as it stands, bits outside the mask included.
    const auto updated = static_cast<std::uint8_t>(value | (old & ~mask));
    if (device.write8(offset, updated) != 0)
      spdlog::error("Write PCI configure space error(byte): {}", offset);
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
  }
}

// Decides whether a port can show LEDs, preferring NPEM to the slot indicators. For the BMC-lit
// vendor the answer is true without any access to the port. Here the device is opened outside a
// try block, so an exception from it reaches the caller, unlike in update_pci_reg.
bool DravoLedManager::probe_port(std::uint64_t location) {
  if (settings_.vendor == kDellVendor) return true;
  const PciDevice device(location, driver_);
  const std::uint32_t express = device.find_capability(kPciExpressCapability);
  if (express == kPciCapabilityAbsent) return false;
  const std::uint32_t npem = device.find_ext_capability(kNpemCapability);
  if (npem != kPciCapabilityAbsent && (device.read8(npem + 4) & kNpemCapable)) {
    // Creates the record if the port has none yet. With the capability at 0x200, the capable bit
    // is read at 0x204 and the control register is 0x208. The offset must be stored before
    // write_npem, which takes it from the record.
    LedPortRecord& record = settings_.ports[location];
    record.npem = true;
    record.npem_ctrl = npem + 8;
    write_npem(location, record, kLpNormal);
    return true;
  }
  // One indicator is not enough: a port with attention only yields 0x08, which differs from 0x18,
  // and is refused.
  return (device.read32(express + kSlotCapabilities) & kBothIndicatorsPresent) ==
         kBothIndicatorsPresent;
}
