// DravoLedManager: shows each physical drive's state on its enclosure slot
// LEDs, through the slot port's NPEM control register, its Slot Control
// indicators (steady pairs, or timed special patterns played by the lighter
// thread), or, on BMC-driven systems, OEM IPMI requests.
//
//   auto leds = DravoLedManager::instance(driver);   // the core, first
//   leds->set_config(config);                        // start-up and edits
//   DravoLedManager::instance({})->set_state_pattern(info);  // drives
//
// Thread-safe. Lock order: the caller's service lock, then mutex_, then
// lighter_mutex_, then the IPMI connection's own lock. No operation fails its
// caller except slot_of and load_platform_config: failures are logged and the
// LED keeps its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dravoapi_public.pb.h"
#include "platform/annotated_mutex.h"
#include "server/hw/driver/driver_channel.h"
#include "server/led/dell_bay_leds.h"
#include "server/led/led_settings.h"
#include "server/led/pd_led_info.h"

class DravoLedManager {
 public:
  // Whether set_config starts the lighter thread. Tests that drive the
  // lighter's steps themselves construct their manager with kManual.
  enum class Lighter { kAuto, kManual };

  // The one process-wide manager. The first call creates it with `driver`
  // under the singleton lock and hands its release to the process cleaner;
  // later calls ignore their handle.
  static std::shared_ptr<DravoLedManager> instance(DravoHandlePtr driver);

  explicit DravoLedManager(DravoHandlePtr driver, Lighter lighter = Lighter::kAuto);
  // Stops the lighter, then shows LP_NORMAL on every recorded port.
  ~DravoLedManager();
  DravoLedManager(const DravoLedManager&) = delete;
  DravoLedManager& operator=(const DravoLedManager&) = delete;

  void set_config(const dvapi::LedConfig& config) DRAVO_EXCLUDES(mutex_);
  void clear_config() DRAVO_EXCLUDES(mutex_);
  bool enabled() const DRAVO_EXCLUDES(mutex_);
  // Fills `config` from the platform's YAML files: 0, or negative.
  int load_platform_config(dvapi::LedConfig& config);

  void set_state_pattern(const PdLedInfo& info) DRAVO_EXCLUDES(mutex_);
  void set_locate_pattern(const PdLedInfo& info) DRAVO_EXCLUDES(mutex_);
  void set_pattern(const PdLedInfo& info, int pattern) DRAVO_EXCLUDES(mutex_);
  // A drive goes away: LP_NORMAL, and its pattern entry is forgotten.
  void release_drive(const PdLedInfo& info) DRAVO_EXCLUDES(mutex_);

  // Records or refreshes one slot port; a slot id of -1 keeps the stored one.
  void load_port_regs(std::uint64_t location, int slot_id) DRAVO_EXCLUDES(mutex_);
  // 0 and the port's slot id; -2 and -1 for a port that is not recorded.
  int slot_of(std::uint64_t location, int& slot_id) DRAVO_EXCLUDES(mutex_);
  void set_all_ports_pattern(int pattern) DRAVO_EXCLUDES(mutex_);

  // One step of the lighter: every special port shows slot `step` (0 to 7) of
  // its cycle. The lighter thread only sleeps and calls it.
  void lighter_step(unsigned step) DRAVO_EXCLUDES(lighter_mutex_);

 private:
  void set_slot_pattern(std::uint64_t location, int pattern) DRAVO_EXCLUDES(mutex_);
  void set_device_path_pattern(const std::string& path, int pattern) DRAVO_EXCLUDES(mutex_);
  void set_dell_pattern(std::uint64_t location, int pattern) DRAVO_EXCLUDES(mutex_);
  void apply_dell_leds(std::uint64_t selector) DRAVO_REQUIRES(mutex_);
  void load_port_regs_locked(std::uint64_t location, int slot_id) DRAVO_REQUIRES(mutex_);
  void store_config(const dvapi::LedConfig& config) DRAVO_REQUIRES(mutex_);
  void store_special_patterns(const dvapi::LedConfig& config) DRAVO_REQUIRES(mutex_)
      DRAVO_EXCLUDES(lighter_mutex_);
  void start_lighter() DRAVO_REQUIRES(mutex_);

  // Register paths. write_indicators and update_pci_reg run under mutex_ or,
  // on the lighter, under lighter_mutex_ instead, with `settings` from
  // lighter_settings() there.
  void set_port_pattern(std::uint64_t location, int pattern) DRAVO_REQUIRES(mutex_);
  void write_indicators(std::uint64_t location, const LedPortRecord& record,
                        const LedSettings& settings, int pwr_state, int attn_state);
  void write_npem(std::uint64_t location, const LedPortRecord& record, int pattern)
      DRAVO_REQUIRES(mutex_);
  void update_pci_reg(std::uint64_t location, std::uint32_t offset, std::uint32_t mask,
                      std::uint32_t value);
  bool probe_port(std::uint64_t location) DRAVO_REQUIRES(mutex_);

  // Special patterns.
  void set_special_pattern(std::uint64_t location, int pattern, const LedPortRecord& record)
      DRAVO_REQUIRES(mutex_) DRAVO_EXCLUDES(lighter_mutex_);
  void unset_special_pattern(std::uint64_t location) DRAVO_REQUIRES(mutex_)
      DRAVO_EXCLUDES(lighter_mutex_);
  // -1 when the port plays none.
  int special_pattern_of(std::uint64_t location) DRAVO_REQUIRES(mutex_)
      DRAVO_EXCLUDES(lighter_mutex_);
  void lighter_thread() DRAVO_EXCLUDES(lighter_mutex_);
  // The settings the lighter reads (pwr_values, attn_values, special_patterns)
  // are written with both mutexes held, so either one is enough to read them;
  // the analysis has no "either of", hence unchecked here.
  const LedSettings& lighter_settings() const DRAVO_REQUIRES(lighter_mutex_)
      DRAVO_NO_THREAD_SAFETY_ANALYSIS {
    return settings_;
  }

  const DravoHandlePtr driver_;
  const Lighter lighter_mode_;
  std::thread lighter_;              // started under mutex_, joined by the destructor
  std::atomic<bool> lighter_running_{false};
  mutable AnnotatedMutex mutex_;
  // What the lighter reads is written with lighter_mutex_ held as well.
  LedSettings settings_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::uint64_t, int> slot_patterns_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, int> device_path_patterns_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::uint64_t, int> dell_patterns_ DRAVO_GUARDED_BY(mutex_);
  DellBayLeds dell_bays_ DRAVO_GUARDED_BY(mutex_);
  AnnotatedMutex lighter_mutex_ DRAVO_ACQUIRED_AFTER(mutex_);
  std::map<std::uint64_t, int> special_ports_ DRAVO_GUARDED_BY(lighter_mutex_);
  std::map<std::uint64_t, LedPortRecord> special_port_records_ DRAVO_GUARDED_BY(lighter_mutex_);
  int configured_ports_ DRAVO_GUARDED_BY(mutex_) = 0;
};
