/*
 * Keeps the wanted pattern of each drive and brings it to the LEDs. A caller's drive info is
 * turned into a pattern and sent down one of three routes, by device location, slot port or device
 * path, each of which records the pattern and then calls apply_dell_leds to show the recorded
 * ones. set_config must come first for slot ports to be known, unless load_port_regs adds them,
 * since set_slot_pattern skips a port without a record. The settings and pattern maps are guarded
 * by mutex_, and what the lighter thread reads is changed under lighter_mutex_ as well.
 */
#include "server/led/led_manager.h"

#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "server/base/process_singletons.h"
#include "server/base/state_names.h"
#include "server/hw/pci/pci_device.h"
#include "server/hw/pci/pci_location.h"
#include "server/led/ipmi_ms.h"
#include "server/led/led_defaults.h"
#include <cerrno>

namespace {

// Further led_bdf entries in a configuration are ignored.
constexpr int kMaxConfiguredPorts = 32;
constexpr std::uint32_t kMaxPortDomain = 0xFFFF;
// The PCI capability ID of the PCI Express structure, which holds the Slot Control register.
constexpr std::uint8_t kPciExpressCapability = 0x10;
// A location holds its domain from bit 24 up, so domain 0x10000 shows as bit 40.
constexpr std::uint64_t kDefaultsDomainBit = std::uint64_t{0x10000} << 24;

// Only the low 32 bits count, so a -1 widened to 64 bits and a plain 0xFFFFFFFF both mean that
// there is no location.
bool is_no_location(std::uint64_t location) { return (location & 0xFFFFFFFF) == 0xFFFFFFFF; }

std::string slot_text(int slot_id) { return slot_id < 0 ? "N/A" : std::to_string(slot_id); }

// The hotspare flag matters only for an unconfigured good drive: a spare that is rebuilding shows
// the rebuild pattern, and a failed one shows failure.
int pattern_of_state(const PdLedInfo& info) {
  switch (info.state) {
    case dvapi::PDS_FAILED:
    case dvapi::PDS_UNCONFIGURED_BAD: return kLpFailure;
    case dvapi::PDS_REBUILD: return kLpRebuild;
    case dvapi::PDS_MISSING: return kLpMissing;
    case dvapi::PDS_UNCONFIGURED_GOOD: return info.hotspare ? kLpHotspare : kLpNormal;
    default: return kLpNormal;
  }
}

std::shared_ptr<DravoLedManager> process_manager DRAVO_GUARDED_BY(singleton_lock());

}  // namespace

std::shared_ptr<DravoLedManager> DravoLedManager::instance(DravoHandlePtr driver) {
  SingletonLockGuard lock(singleton_lock());
  if (!process_manager) {
    process_manager = std::make_shared<DravoLedManager>(std::move(driver));
    shutdown_cleaner().Push([] {
      // Declared outside the locked block so that the manager is destroyed after the singleton
      // lock is released. Its destructor waits for the lighter thread and writes to the ports,
      // which should not hold up other users of that lock.
      std::shared_ptr<DravoLedManager> released;
      {
        SingletonLockGuard release_lock(singleton_lock());
        released.swap(process_manager);
      }
    });  // the manager goes here unless a caller still holds it
  }
  return process_manager;
}

DravoLedManager::DravoLedManager(DravoHandlePtr driver, Lighter lighter)
    : driver_(std::move(driver)), lighter_mode_(lighter) {
  // Only logged: the manager is still built, and because driver_ is const it keeps the null handle
  // for its whole life.
  if (!driver_) spdlog::error("dravo handle is NULL.");
}

DravoLedManager::~DravoLedManager() {
  // The lighter has to be gone before the ports go back to normal, or its next step could
  // overwrite them. The join may wait out the 125 ms sleep of the current step.
  if (lighter_.joinable()) {
    lighter_running_ = false;
    lighter_.join();
  }
  set_all_ports_pattern(kLpNormal);
}

void DravoLedManager::clear_config() {
  {
    AnnotatedLock lock(mutex_);
    // Only the flag falls. Ports, recorded patterns and a running lighter stay as they are, and
    // the next set_config raises the flag again.
    settings_.enabled = false;
  }
  spdlog::info("LED config cleared");
}

bool DravoLedManager::enabled() const {
  AnnotatedLock lock(mutex_);
  return settings_.enabled;
}

void DravoLedManager::set_state_pattern(const PdLedInfo& info) {
  set_pattern(info, pattern_of_state(info));
}

void DravoLedManager::set_locate_pattern(const PdLedInfo& info) { set_pattern(info, kLpLocate); }

// Picks the route for a drive. The vendor decides first, so on a Dell system the device location
// is used even when the slot port is known; the device path is the last resort.
void DravoLedManager::set_pattern(const PdLedInfo& info, int pattern) {
  bool dell;
  {
    // The lock covers just the vendor comparison, because the setters called below take mutex_
    // themselves.
    AnnotatedLock lock(mutex_);
    dell = settings_.vendor == kDellVendor;
  }
  const auto slot_port = static_cast<std::uint64_t>(info.slot_port);
  if (dell)
    set_dell_pattern(info.device_location, pattern);
  else if (!is_no_location(slot_port))
    set_slot_pattern(slot_port, pattern);
  else
    set_device_path_pattern(info.device_path, pattern);
}

void DravoLedManager::set_slot_pattern(std::uint64_t location, int pattern) {
  if (is_no_location(location)) return;
  AnnotatedLock lock(mutex_);
  const auto it = settings_.ports.find(location);
  if (it == settings_.ports.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}",
                 format_pci_location(location), led_pattern_name(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}",
                 format_pci_location(location), led_pattern_name(pattern));
    return;
  }
  // The reset pattern goes to this port alone and is not recorded, so a later refresh shows the
  // real pattern and not the reset one.
  if (settings_.reset_pattern != kLpNone) set_port_pattern(location, settings_.reset_pattern);
  slot_patterns_[location] = pattern;
  // The port gets its new pattern from the second loop of this call, which shows every recorded
  // slot pattern again, not just this one.
  apply_dell_leds(0);
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot_text(it->second.slot_id),
               format_pci_location(location), led_pattern_name(pattern));
}

void DravoLedManager::set_device_path_pattern(const std::string& path, int pattern) {
  AnnotatedLock lock(mutex_);
  device_path_patterns_[path] = pattern;
  apply_dell_leds(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_name(pattern));
}

void DravoLedManager::set_dell_pattern(std::uint64_t location, int pattern) {
  AnnotatedLock lock(mutex_);
  dell_patterns_[location] = pattern;
  apply_dell_leds(location);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", format_pci_location(location),
               led_pattern_name(pattern));
}

// Sends the bay whose location equals the selector, or all recorded bays when the selector is no
// location, and then rewrites all slot patterns in either case. The slot and path setters pass 0,
// which matches only a bay recorded at location 0.
void DravoLedManager::apply_dell_leds(std::uint64_t selector) {
  for (const auto& [location, pattern] : dell_patterns_) {
    if (location != selector && !is_no_location(selector)) continue;
    // The three low bytes of the location go out separately and the domain above them is left out:
    // 0x5E0300 is sent as 0x5E, 0x03 and 0x00.
    dell_bays_.set_drive_led(static_cast<std::uint8_t>(location >> 16),
                             static_cast<std::uint8_t>(location >> 8),
                             static_cast<std::uint8_t>(location), dell_drive_state_code(pattern));
  }
  for (const auto& [location, pattern] : slot_patterns_) set_port_pattern(location, pattern);
}

// The normal pattern is shown first and the entry erased afterwards, since the setters record what
// they show. Without the erase, later refreshes would keep writing to the place of a drive that
// has gone.
void DravoLedManager::release_drive(const PdLedInfo& info) {
  bool dell;
  {
    AnnotatedLock lock(mutex_);
    dell = settings_.vendor == kDellVendor;
  }
  const auto slot_port = static_cast<std::uint64_t>(info.slot_port);
  if (dell) {
    set_dell_pattern(info.device_location, kLpNormal);
    AnnotatedLock lock(mutex_);
    dell_patterns_.erase(info.device_location);
  } else if (is_no_location(slot_port)) {
    set_device_path_pattern(info.device_path, kLpNormal);
    AnnotatedLock lock(mutex_);
    device_path_patterns_.erase(info.device_path);
  } else {
    set_slot_pattern(slot_port, kLpNormal);
    AnnotatedLock lock(mutex_);
    // Takes the port out of the lighter's maps too, so that no timed pattern plays on for the
    // released drive. lighter_mutex_ is taken inside, after mutex_, as the lock order demands.
    unset_special_pattern(slot_port);
    slot_patterns_.erase(slot_port);
  }
}

void DravoLedManager::load_port_regs(std::uint64_t location, int slot_id) {
  AnnotatedLock lock(mutex_);
  load_port_regs_locked(location, slot_id);
}

void DravoLedManager::load_port_regs_locked(std::uint64_t location, int slot_id) {
  // Creates the record if there is none and leaves an existing one untouched, so a refresh keeps
  // the known slot id.
  settings_.ports.try_emplace(location);
  const bool supported = probe_port(location);
  LedPortRecord& record = settings_.ports[location];
  record.supported = supported;
  if (slot_id >= 0) record.slot_id = slot_id;
  // An NPEM port is driven through its own control register and needs no Slot Control offsets.
  if (record.npem) return;
  const std::uint32_t express = PciDevice(location, driver_).find_capability(kPciExpressCapability);
  if (express == kPciCapabilityAbsent) {
    spdlog::warn("Failed to query LED reg of {}", format_pci_location(location));
    return;
  }
  // Slot Control lies 0x18 into the capability, with the attention bits in its low byte and the
  // power bits in its high byte. For a capability at 0x40, attention is at 0x58 and power at 0x59.
  record.pwr_reg = express + 0x19;
  record.attn_reg = express + 0x18;
  record.pwr_mask = 0x3;
  record.attn_mask = 0xC0;
  record.loaded = true;
  // Reached only by way of load_port_regs, because store_config passes over domains above 0xFFFF.
  if (location & kDefaultsDomainBit) record.use_defaults = true;
}

int DravoLedManager::slot_of(std::uint64_t location, int& slot_id) {
  AnnotatedLock lock(mutex_);
  const auto it = settings_.ports.find(location);
  if (it == settings_.ports.end()) {
    slot_id = -1;
    return -ENOENT;
  }
  slot_id = it->second.slot_id;
  return 0;
}

// Shows the pattern without recording it, so the next apply_dell_leds brings the recorded slot
// patterns back.
void DravoLedManager::set_all_ports_pattern(int pattern) {
  AnnotatedLock lock(mutex_);
  for (const auto& entry : settings_.ports) set_port_pattern(entry.first, pattern);
}

void DravoLedManager::set_config(const dvapi::LedConfig& config) {
  std::string enabled_cmd;
  bool init_all_led;
  {
    // The command and the flag are copied out so that the IPMI request runs without mutex_ and a
    // slow BMC does not block other LED calls.
    AnnotatedLock lock(mutex_);
    store_config(config);
    enabled_cmd = settings_.enabled_cmd;
    init_all_led = settings_.init_all_led;
  }
  spdlog::info("LED config set");
  if (!enabled_cmd.empty() && enabled_cmd != "null") {
    if (ipmi_run_raw_text(enabled_cmd) < 0)
      spdlog::error("Failed to enable LED. Command: {}", enabled_cmd);
    else
      spdlog::info("LED config enabled");
  }
  // Comes after the enabling command, so that the ports are written once the LEDs have been
  // switched on. A failed command is logged and does not prevent this.
  if (init_all_led) set_all_ports_pattern(kLpNormal);
}

namespace {

// A configured value, or the built-in one with a warning when the key is missing.
template <class Map, class Value>
Value configured_or_builtin(const Map& map, int key, Value builtin, const char* name) {
  const auto it = map.find(key);
  if (it != map.end()) return static_cast<Value>(it->second);
  spdlog::warn("LED config has no {}[{}], keeping the built-in value", name, key);
  return builtin;
}

}  // namespace

void DravoLedManager::store_config(const dvapi::LedConfig& config) {
  configured_ports_ = std::min(config.led_bdf_size(), kMaxConfiguredPorts);
  settings_.auto_import = config.auto_import();
  settings_.vendor = config.vendor();
  settings_.product = config.product();
  settings_.enabled_cmd = config.enabled_cmd();
  settings_.init_all_led = config.init_all_led();
  settings_.slot_id_offset = config.slot_id_offset();
  settings_.use_conf_addr = config.use_conf_addr();
  settings_.use_conf_pattern = config.use_conf_pattern();

  if (settings_.use_conf_addr) {
    AnnotatedLock lighter_lock(lighter_mutex_);  // the lighter reads the values
    // A fresh object supplies the built-in values. Falling back on settings_ would instead carry
    // over what an earlier configuration had put there.
    const LedSettings builtin;
    for (int state : {kLsOff, kLsOn, kLsBlink}) {
      settings_.pwr_values[state] = configured_or_builtin(
          config.pwr_state(), state, builtin.pwr_values.at(state), "pwr_state");
      settings_.attn_values[state] = configured_or_builtin(
          config.attn_state(), state, builtin.attn_values.at(state), "attn_state");
    }
  }

  for (int i = 0; i < configured_ports_; ++i) {
    std::uint32_t domain = 0;
    if (i < config.led_domain_size())
      domain = config.led_domain(i);
    else
      spdlog::warn("LED config has no led_domain[{}], reading domain 0", i);
    // Skipping does not shift the numbering, as slot ids follow the list index: with offset 1 and
    // the second of three entries skipped, the others get slots 1 and 3.
    if (domain > kMaxPortDomain) continue;
    // Rejoins what parse_led_config split: domain 1 and 0x5E0300 give 0x15E0300.
    const std::uint64_t location = std::uint64_t{domain} << 24 | (config.led_bdf(i) & 0xFFFFFF);
    load_port_regs_locked(location, i + static_cast<int>(settings_.slot_id_offset));
  }

  if (settings_.use_conf_pattern) {
    for (int pattern : {kLpNormal, kLpFailure, kLpRebuild, kLpLocate, kLpHotspare, kLpMissing}) {
      const auto it = config.pattern().find(pattern);
      if (it != config.pattern().end()) {
        settings_.pattern_pairs[pattern] = {it->second.pwr(), it->second.attn()};
        continue;
      }
      spdlog::warn("LED config has no pattern[{}], keeping the built-in pair", pattern);
      const LedSettings builtin;
      const auto pair = builtin.pattern_pairs.find(pattern);
      // A pattern without a built-in pair is erased, so that no pair from an earlier configuration
      // lingers.
      if (pair != builtin.pattern_pairs.end())
        settings_.pattern_pairs[pattern] = pair->second;
      else
        settings_.pattern_pairs.erase(pattern);
    }
  }

  // Takes lighter_mutex_ itself, so the lock above must have ended with its block. Patterns are
  // added or replaced but not removed, so those of an earlier configuration stay playable.
  store_special_patterns(config);
  for (const auto& [pattern, cycle] : settings_.special_patterns) {
    std::string shown;
    for (const LedSlot slot : cycle)
      shown += (shown.empty() ? "" : ", ") + led_type_name(led_slot_type(slot)) + "->" +
               led_state_name(led_slot_state(slot));
    spdlog::debug("{}: {}", led_pattern_name(pattern), shown);
  }
  // Started only once there are cycles to play; with a lighter already running, the call does
  // nothing.
  if (!settings_.special_patterns.empty()) start_lighter();

  if (!config.reset_pattern_before_set().empty()) {
    settings_.reset_pattern = parse_led_pattern(config.reset_pattern_before_set());
    spdlog::debug("led: reset parttern with {} before set", config.reset_pattern_before_set());
  } else {
    // With kLpNone, set_slot_pattern goes straight to the new pattern without an extra write
    // before it.
    settings_.reset_pattern = kLpNone;
  }
  settings_.enabled = true;
}
