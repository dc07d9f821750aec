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
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dravoapi_public.pb.h"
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

  void set_config(const dvapi::LedConfig& config);
  void clear_config();
  bool enabled() const;
  // Fills `config` from the platform's YAML files: 0, or negative.
  int load_platform_config(dvapi::LedConfig& config);

  void set_state_pattern(const PdLedInfo& info);
  void set_locate_pattern(const PdLedInfo& info);
  void set_pattern(const PdLedInfo& info, int pattern);
  // A drive goes away: LP_NORMAL, and its pattern entry is forgotten.
  void release_drive(const PdLedInfo& info);

  // Records or refreshes one slot port; a slot id of -1 keeps the stored one.
  void load_port_regs(std::uint64_t location, int slot_id);
  // 0 and the port's slot id; -2 and -1 for a port that is not recorded.
  int slot_of(std::uint64_t location, int& slot_id);
  void set_all_ports_pattern(int pattern);

  // One step of the lighter: every special port shows slot `step` (0 to 7) of
  // its cycle. The lighter thread only sleeps and calls it.
  void lighter_step(unsigned step);

 private:
  void set_slot_pattern(std::uint64_t location, int pattern);
  void set_device_path_pattern(const std::string& path, int pattern);
  void set_dell_pattern(std::uint64_t location, int pattern);
  void apply_dell_leds(std::uint64_t selector);  // requires mutex_
  void load_port_regs_locked(std::uint64_t location, int slot_id);  // requires mutex_
  void store_config(const dvapi::LedConfig& config);  // requires mutex_
  void store_special_patterns(const dvapi::LedConfig& config);  // requires mutex_
  void start_lighter();  // requires mutex_

  // Register paths, all requiring mutex_ (write_indicators and update_pci_reg
  // also run on the lighter with lighter_mutex_ instead).
  void set_port_pattern(std::uint64_t location, int pattern);
  void write_indicators(std::uint64_t location, const LedPortRecord& record, int pwr_state,
                        int attn_state);
  void write_npem(std::uint64_t location, const LedPortRecord& record, int pattern);
  void update_pci_reg(std::uint64_t location, std::uint32_t offset, std::uint32_t mask,
                      std::uint32_t value);
  bool probe_port(std::uint64_t location);
  // The register value of a state; none for a state outside OFF, ON and BLINK.
  std::optional<std::uint32_t> register_value(const LedPortRecord& record, int type,
                                              int state) const;

  // Special patterns; both take lighter_mutex_ under mutex_.
  void set_special_pattern(std::uint64_t location, int pattern, const LedPortRecord& record);
  void unset_special_pattern(std::uint64_t location);
  int special_pattern_of(std::uint64_t location);  // -1 when the port plays none
  void lighter_thread();

  const DravoHandlePtr driver_;
  const Lighter lighter_mode_;
  std::thread lighter_;              // started under mutex_, joined by the destructor
  std::atomic<bool> lighter_running_{false};
  mutable std::mutex mutex_;
  // Guarded by mutex_; the members the lighter reads (pwr_values, attn_values,
  // special_patterns) are written with lighter_mutex_ held as well.
  LedSettings settings_;
  std::map<std::uint64_t, int> slot_patterns_;         // guarded by mutex_
  std::map<std::string, int> device_path_patterns_;    // guarded by mutex_
  std::map<std::uint64_t, int> dell_patterns_;         // guarded by mutex_
  DellBayLeds dell_bays_;                              // guarded by mutex_
  std::mutex lighter_mutex_;
  std::map<std::uint64_t, int> special_ports_;                   // guarded by lighter_mutex_
  std::map<std::uint64_t, LedPortRecord> special_port_records_;  // guarded by lighter_mutex_
  int configured_ports_ = 0;                                     // guarded by mutex_
};
