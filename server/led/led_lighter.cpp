// Special patterns: timed cycles of eight 125 ms slots, played in lockstep on
// every indicator port that shows one, by the one lighter thread.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/pci/pci_location.h"
#include "server/led/led_manager.h"

namespace {

constexpr unsigned kCycleSlots = 8;
constexpr auto kStepPeriod = std::chrono::milliseconds(kSlotMs);

// ms / 125 slots per step, up to the eight that are shown: a cycle from a
// configuration edit may be far longer than a second, and what lies past its
// eighth slot is never seen. Fewer than eight are padded by repeating the
// cycle's own beginning. Empty when no step lasts a whole slot.
std::vector<LedSlot> build_cycle(const dvapi::LedPatternSteps& steps) {
  std::vector<LedSlot> cycle;
  for (const dvapi::LedPatternStep& step : steps.pattern_steps()) {
    const std::uint64_t room = kCycleSlots - cycle.size();
    cycle.insert(cycle.end(), std::min<std::uint64_t>(std::uint64_t{step.ms()} / kSlotMs, room),
                 make_led_slot(static_cast<std::uint32_t>(step.type()),
                               static_cast<std::uint32_t>(step.stat())));
    if (cycle.size() == kCycleSlots) break;
  }
  const std::size_t count = cycle.size();
  for (std::size_t i = count; count > 0 && i < kCycleSlots; ++i) cycle.push_back(cycle[i % count]);
  return cycle;
}

}  // namespace

void DravoLedManager::store_special_patterns(const dvapi::LedConfig& config) {
  AnnotatedLock lock(lighter_mutex_);
  for (const auto& [pattern, steps] : config.special_pattern()) {
    std::vector<LedSlot> cycle = build_cycle(steps);
    if (cycle.empty()) {
      // Nothing to pad a cycle with: storing it would leave the lighter no slot to show.
      spdlog::warn("\"{}\" special pattern has no 125 ms step, not stored", led_pattern_name(pattern));
      continue;
    }
    settings_.special_patterns[pattern] = std::move(cycle);
  }
}

void DravoLedManager::start_lighter() {
  if (lighter_mode_ == Lighter::kManual || lighter_.joinable()) return;
  lighter_running_ = true;
  lighter_ = std::thread(&DravoLedManager::lighter_thread, this);
}

void DravoLedManager::set_special_pattern(std::uint64_t location, int pattern,
                                          const LedPortRecord& record) {
  AnnotatedLock lock(lighter_mutex_);
  spdlog::debug("Set ({}) LED {} special pettern.", format_pci_location(location),
                led_pattern_name(pattern));
  special_ports_[location] = pattern;
  special_port_records_[location] = record;
}

void DravoLedManager::unset_special_pattern(std::uint64_t location) {
  AnnotatedLock lock(lighter_mutex_);
  const auto it = special_ports_.find(location);
  spdlog::debug("Unset ({}) LED {} special pettern.", format_pci_location(location),
                led_pattern_name(it == special_ports_.end() ? kLpNormal : it->second));
  special_ports_.erase(location);
  special_port_records_.erase(location);
}

int DravoLedManager::special_pattern_of(std::uint64_t location) {
  AnnotatedLock lock(lighter_mutex_);
  const auto it = special_ports_.find(location);
  return it == special_ports_.end() ? -1 : it->second;
}

void DravoLedManager::lighter_step(unsigned step) {
  AnnotatedLock lock(lighter_mutex_);
  for (const auto& [location, pattern] : special_ports_) {
    const LedSettings& settings = lighter_settings();
    const auto cycle = settings.special_patterns.find(pattern);
    if (cycle == settings.special_patterns.end()) continue;
    const LedSlot slot = cycle->second[step % kCycleSlots];
    const LedPortRecord& record = special_port_records_.at(location);
    if (led_slot_type(slot) == kLtPwr)
      write_indicators(location, record, settings, led_slot_state(slot), kLsOff);
    else
      write_indicators(location, record, settings, kLsOff, led_slot_state(slot));
  }
}

void DravoLedManager::lighter_thread() {
  spdlog::info("LED lighter thread: started");
  for (unsigned step = 0; lighter_running_; step = (step + 1) % kCycleSlots) {
    lighter_step(step);
    std::this_thread::sleep_for(kStepPeriod);
  }
}
