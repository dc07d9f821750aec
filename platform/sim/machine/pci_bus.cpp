/*
 * Builds the 4 KiB configuration images of PCI functions and serves reads and masked writes on
 * them. PciBus::add() hands out a blank function, and the builders in pci fill its header and
 * chain its capabilities. Accesses then go through PciBus::read() and write(), which find the
 * function by packed location under the mutex. Capabilities must be added in the order the list
 * should have, since each one is linked behind the last.
 */
#include "platform/sim/machine/pci_bus.h"

#include <cstring>

#include "platform/win32_types.h"

namespace sim {

PciFunction::PciFunction() {
  // Command register and the status register's error bits are software's.
  allow(0x04, 2, 0x0547);
}

void PciFunction::set16(std::uint32_t offset, std::uint16_t v) { std::memcpy(&config[offset], &v, 2); }
void PciFunction::set32(std::uint32_t offset, std::uint32_t v) { std::memcpy(&config[offset], &v, 4); }

void PciFunction::allow(std::uint32_t offset, std::uint32_t width, std::uint32_t mask) {
  // Adds bits, low byte first, and takes none away: mask 0x0547 at offset 4 marks 0x47 there and
  // 0x05 at offset 5.
  for (std::uint32_t i = 0; i < width; ++i) writable[offset + i] |= static_cast<std::uint8_t>(mask >> (8 * i));
}

void PciFunction::add_capability(std::uint8_t id, std::uint8_t offset) {
  config[offset] = id;
  config[offset + 1] = 0;
  // The first capability hangs off the header pointer, later ones off their predecessor's next
  // byte. Adding 0x40, 0x50 and 0x70 sets 0x34 to 0x40, 0x41 to 0x50 and 0x51 to 0x70; the zero at
  // 0x71 ends the list.
  if (last_capability_ == 0) {
    config[0x34] = offset;
    config[0x06] |= 0x10;  // status: capabilities list
  } else {
    config[last_capability_ + 1] = offset;
  }
  last_capability_ = offset;
}

void PciFunction::add_ext_capability(std::uint16_t id, std::uint8_t version, std::uint16_t offset) {
  set32(offset, id | (std::uint32_t{version} << 16));
  if (last_ext_capability_ != 0) {
    std::uint32_t header;
    std::memcpy(&header, &config[last_ext_capability_], 4);
    // Keeps the predecessor's ID and version and replaces only its next offset, which starts at
    // bit 20. Linking 0x148 behind 0x00020001 gives 0x14820001.
    set32(last_ext_capability_, (header & 0xFFFFF) | (std::uint32_t{offset} << 20));
  }
  last_ext_capability_ = offset;
}

PciFunction& PciBus::add(const PciLocation& location) {
  AnnotatedLock lock(mutex_);
  // The map holds pointers, so the returned reference survives later additions elsewhere. Adding
  // at the same location destroys the old function and leaves references to it dangling.
  auto& slot = functions_[location.packed()];
  slot = std::make_unique<PciFunction>();
  return *slot;
}

std::uint32_t PciBus::read(std::uint64_t packed, std::uint32_t offset, std::uint32_t width) {
  const std::uint32_t ones = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  if ((width != 1 && width != 2 && width != 4) || offset + width > 4096) return ones;
  AnnotatedLock lock(mutex_);
  auto it = functions_.find(packed);
  if (it == functions_.end() || !it->second->present()) return ones;
  std::uint32_t value = 0;
  std::memcpy(&value, &it->second->config[offset], width);
  return value;
}

bool PciBus::write(std::uint64_t packed, std::uint32_t offset, std::uint32_t width,
                   std::uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset + width > 4096) return false;
  AnnotatedLock lock(mutex_);
  auto it = functions_.find(packed);
  if (it == functions_.end() || !it->second->present()) return false;
  PciFunction& f = *it->second;
  // Read-only bits keep their value: 0xA5 with mask 0x0F and written byte 0x3C becomes 0xAC. A
  // write that changes nothing still returns true.
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint8_t mask = f.writable[offset + i];
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    f.config[offset + i] = static_cast<std::uint8_t>((f.config[offset + i] & ~mask) | (byte & mask));
  }
  return true;
}

namespace pci {

void build_endpoint(PciFunction& f, const EndpointSpec& endpoint) {
  f.set16(0x00, endpoint.vendor_id);
  f.set16(0x02, endpoint.device_id);
  // The shift leaves the revision byte at 0x08 zero.
  f.set32(0x08, endpoint.class_code << 8);
  f.set8(0x0E, 0x00);  // header type 0
  if (endpoint.bar0) {
    // The address's low four bits must be clear, as they hold the BAR's type flags. The BAR gets
    // no writable bits, so software cannot move it.
    f.set32(0x10, static_cast<std::uint32_t>(endpoint.bar0) | 0x4);  // 64-bit memory BAR
    f.set32(0x14, static_cast<std::uint32_t>(endpoint.bar0 >> 32));
  }
  f.set16(0x2C, endpoint.subsystem_vendor_id);
  f.set16(0x2E, endpoint.device_id);
  f.add_capability(kCapPowerManagement, 0x40);
  f.set16(0x42, 0x0003);
  f.add_capability(kCapMsiX, 0x50);
  f.add_capability(kCapExpress, 0x70);
  f.set16(0x72, 0x0002);  // version 2, endpoint
  f.allow(0x70 + 0x08, 2, 0x7FFF);  // device control
  f.add_ext_capability(kExtCapAer, 2, 0x100);
}

namespace {
// read_slot_leds() and the builder must agree on these offsets. The builder also uses 0x60, 0x62
// and 0x148 as plain numbers, so a change has to cover both.
constexpr std::uint32_t kPortExpress = 0x60;
constexpr std::uint32_t kPortNpem = 0x148;
}  // namespace

void build_slot_port(PciFunction& f, std::uint32_t slot_number, std::uint8_t secondary_bus,
                     const SlotPortSpec& leds) {
  f.set16(0x00, 0x8086);
  f.set16(0x02, 0x2030);
  f.set32(0x08, 0x060400u << 8);
  f.set8(0x0E, 0x01);  // header type 1
  f.set8(0x19, secondary_bus);
  f.set8(0x1A, secondary_bus);
  f.add_capability(kCapPowerManagement, 0x40);
  f.add_capability(kCapExpress, kPortExpress);
  // version 2, downstream port (6), slot implemented.
  f.set16(0x62, 0x0002 | (6 << 4) | (1 << 8));
  // Slot capabilities: attention and power indicators present, hot-plug capable, slot number.
  const std::uint32_t indicators = leds.indicators ? (1u << 3) | (1u << 4) : 0;
  // The slot number has the top 13 bits, so it must stay below 8192. Slot 5 with indicators gives
  // 0x00280078.
  f.set32(0x60 + 0x14, indicators | (1u << 5) | (1u << 6) | (slot_number << 19));
  f.set16(0x60 + 0x18, 0x03C0);  // slot control: both indicators off
  f.allow(0x60 + 0x18, 2, 0x17FF);
  f.add_ext_capability(kExtCapAer, 2, 0x100);
  if (leds.npem) {
    f.add_ext_capability(kExtCapNpem, 1, kPortNpem);
    // capable: OK, locate, fail, rebuild, hot spare; or nothing at all
    f.set32(0x148 + 0x04, leds.npem_capable ? 0x000000BD : 0);
    f.allow(0x148 + 0x08, 4, 0x00000FFF);
  }
}

SlotLeds read_slot_leds(PciBus& bus, std::uint64_t port) {
  static const char* const kIndicator[] = {"reserved", "on", "blink", "off"};
  SlotLeds leds;
  // An absent port reads as all ones, which shows here as slot 8191 with both indicators "off" and
  // no NPEM value.
  leds.slot_number = bus.read(port, kPortExpress + 0x14, 4) >> 19;
  const std::uint32_t control = bus.read(port, kPortExpress + 0x18, 2);
  leds.power = kIndicator[(control >> 8) & 3];
  leds.attention = kIndicator[(control >> 6) & 3];
  // Without the capability this dword is zero, the ID does not match and npem_control stays empty.
  if ((bus.read(port, kPortNpem, 4) & 0xFFFF) == kExtCapNpem)
    leds.npem_control = static_cast<std::uint8_t>(bus.read(port, kPortNpem + 0x08, 1));
  return leds;
}

}  // namespace pci

}  // namespace sim
