// PCI configuration space of the machine's functions.
//
// Every function has a 4 KiB configuration image built from the machine file:
// header, standard capability list (power management, MSI-X, PCI Express
// with slot capabilities and slot control on ports), extended list (AER, and
// NPEM on ports that have it). Only the bits a function lets software change
// are writable. A read of an absent function, or of one whose device
// vanished, gives all ones of the width, as on real hardware.
//
//   std::uint32_t id = machine.pci().read(location.packed(), 0, 4);
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/fault_knobs.h"
#include "platform/sim/machine/pci_location.h"

namespace sim {

class PciFunction {
 public:
  PciFunction();
  std::array<std::uint8_t, 4096> config{};    // guarded by the bus's mutex
  std::array<std::uint8_t, 4096> writable{};  // bits software may change
  std::function<bool()> present = [] { return true; };

  // Builders, used while the machine is put together.
  void set8(std::uint32_t offset, std::uint8_t v) { config[offset] = v; }
  void set16(std::uint32_t offset, std::uint16_t v);
  void set32(std::uint32_t offset, std::uint32_t v);
  void allow(std::uint32_t offset, std::uint32_t width, std::uint32_t mask);
  // Appends a standard capability at `offset` (>= 0x40) to the list.
  void add_capability(std::uint8_t id, std::uint8_t offset);
  // Appends an extended capability at `offset` (>= 0x100).
  void add_ext_capability(std::uint16_t id, std::uint8_t version, std::uint16_t offset);

 private:
  std::uint8_t last_capability_ = 0;
  std::uint16_t last_ext_capability_ = 0;
};

class PciBus {
 public:
  // Adds a function; it replaces one already at that location.
  PciFunction& add(const PciLocation& location);

  // A `width`-byte (1, 2, 4) read: all ones when nothing answers there.
  std::uint32_t read(std::uint64_t packed, std::uint32_t offset, std::uint32_t width);
  // false when nothing answers there.
  bool write(std::uint64_t packed, std::uint32_t offset, std::uint32_t width, std::uint32_t value);

  // "read" and "write" knobs fail configuration accesses (the driver's commands).
  FaultKnobs& faults() { return faults_; }

 private:
  AnnotatedMutex mutex_;
  std::map<std::uint64_t, std::unique_ptr<PciFunction>> functions_ DRAVO_GUARDED_BY(mutex_);
  FaultKnobs faults_;
};

// Standard layouts used by the machine.
namespace pci {
inline constexpr std::uint8_t kCapPowerManagement = 0x01;
inline constexpr std::uint8_t kCapMsiX = 0x11;
inline constexpr std::uint8_t kCapExpress = 0x10;
inline constexpr std::uint16_t kExtCapAer = 0x0001;
inline constexpr std::uint16_t kExtCapNpem = 0x0029;

struct EndpointSpec {
  std::uint16_t vendor_id, device_id, subsystem_vendor_id;
  std::uint32_t class_code;  // base << 16 | sub << 8 | interface
  std::uint64_t bar0;        // 0: no BAR
};
void build_endpoint(PciFunction& f, const EndpointSpec& endpoint);

// What a slot's downstream port offers for its LEDs.
struct SlotPortSpec {
  bool npem = true;          // an NPEM extended capability
  bool npem_capable = true;  // its NPEM Capable bit (and indications) set
  bool indicators = true;    // slot capabilities report attention and power indicators
};

// A downstream port with a slot: slot capabilities with the slot number and,
// as asked, both indicators and NPEM.
void build_slot_port(PciFunction& f, std::uint32_t slot_number, std::uint8_t secondary_bus,
                     const SlotPortSpec& leds);
// What a slot port built by build_slot_port shows: its slot number, the
// indicator controls of Slot Control ("off", "on", "blink", "reserved") and
// the NPEM control byte (none without an NPEM capability).
struct SlotLeds {
  std::uint32_t slot_number = 0;
  const char* power = "reserved";
  const char* attention = "reserved";
  std::optional<std::uint8_t> npem_control;
};
SlotLeds read_slot_leds(PciBus& bus, std::uint64_t port);
}  // namespace pci

}  // namespace sim
