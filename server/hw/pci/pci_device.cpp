/*
 * Turns configuration space accesses into driver requests and walks the two PCI capability lists
 * on top of them. The sized accessors all go through config_read and config_write, which cut
 * values to the width. A failed read gives all ones, as PCI does for an absent device, and the
 * list walks rely on that to stop. Only writes report an error code.
 */
#include "server/hw/pci/pci_device.h"

#include <bitset>

#include <spdlog/spdlog.h>

#include "server/hw/driver/driver_commands.h"
#include "server/hw/pci/pci_location.h"
#include <cerrno>

namespace {

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0xFF,
// width 2 gives 0xFFFF.
constexpr std::uint32_t all_ones(std::uint32_t width) {
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

constexpr std::uint32_t kStatusRegister = 0x06;
constexpr std::uint16_t kStatusCapabilityList = 0x10;
constexpr std::uint32_t kCapabilityPointer = 0x34;
constexpr std::uint8_t kPciExpressCapability = 0x10;
// Extended capabilities begin right after the 256 bytes of conventional configuration space.
constexpr std::uint32_t kExtCapabilityStart = 0x100;

}  // namespace

std::uint32_t PciDevice::config_read(std::uint32_t offset, std::uint32_t width) const {
  const plat::HANDLE handle = driver_ ? driver_->get() : nullptr;
  if (!handle) {
    spdlog::warn("{}: Failed to get dravo handle", "__pci_config_read");
    return all_ones(width);
  }
  const PciConfigRequest request{location_, offset, 0, width};
  std::uint32_t reply = 0;
  plat::DWORD error = 0;
  if (!send_driver_request(handle, dravo_ioctl::IOCTL_PCI_CONFIG_READ, &request, sizeof request,
                           &reply, sizeof reply, &error)) {
    spdlog::debug("Failed to read pci config of {}, error = {}", format_pci_location(location_),
                  error);
    return all_ones(width);
  }
  // The reply buffer is four bytes for every width, so the bytes above the requested width are
  // dropped.
  return reply & all_ones(width);
}

int PciDevice::config_write(std::uint32_t offset, std::uint32_t value, std::uint32_t width) const {
  const plat::HANDLE handle = driver_ ? driver_->get() : nullptr;
  if (!handle) {
    spdlog::warn("{}: Failed to get dravo handle", "__pci_config_write");
    return -ENOENT;
  }
  // The value is masked so that no bits beyond the register reach the driver.
  const PciConfigRequest request{location_, offset, value & all_ones(width), width};
  plat::DWORD error = 0;
  if (!send_driver_request(handle, dravo_ioctl::IOCTL_PCI_CONFIG_WRITE, &request, sizeof request,
                           nullptr, 0, &error)) {
    spdlog::warn("Failed to write pci config.");
    return -EIO;
  }
  return 0;
}

std::uint8_t PciDevice::read8(std::uint32_t offset) const {
  return static_cast<std::uint8_t>(config_read(offset, 1));
}
std::uint16_t PciDevice::read16(std::uint32_t offset) const {
  return static_cast<std::uint16_t>(config_read(offset, 2));
}
std::uint32_t PciDevice::read32(std::uint32_t offset) const { return config_read(offset, 4); }

int PciDevice::write8(std::uint32_t offset, std::uint8_t value) const {
  return config_write(offset, value, 1);
}
int PciDevice::write16(std::uint32_t offset, std::uint16_t value) const {
  return config_write(offset, value, 2);
}
int PciDevice::write32(std::uint32_t offset, std::uint32_t value) const {
  return config_write(offset, value, 4);
}

// Follows the linked list in the first 256 bytes. If the device cannot be read, the status reads
// 0xFFFF and passes the first test, the pointer reads 0xFF, and the id at offset 0xFC reads 0xFF,
// which ends the search as absent.
std::uint32_t PciDevice::find_capability(std::uint8_t id) const {
  if (!(read16(kStatusRegister) & kStatusCapabilityList)) return kPciCapabilityAbsent;
  std::uint32_t next = read8(kCapabilityPointer);
  std::bitset<256> visited;
  // A list that loops or ends in an all-ones id (device gone) ends the search.
  while (next > 3) {
    // The low two bits of a pointer are reserved. A pointer is one byte, so the offset is at most
    // 0xFC and fits the bitset.
    const std::uint32_t offset = next & ~3u;
    if (visited[offset]) break;
    visited[offset] = true;
    const std::uint8_t cap_id = read8(offset);
    if (cap_id == 0xFF) break;
    if (cap_id == id) return offset;
    next = read8(offset + 1);
  }
  return kPciCapabilityAbsent;
}

// Only PCI Express devices have the extended space, hence the check for that capability first.
std::uint32_t PciDevice::find_ext_capability(std::uint16_t id) const {
  if (find_capability(kPciExpressCapability) == kPciCapabilityAbsent) return kPciCapabilityAbsent;
  std::bitset<4096> visited;
  std::uint32_t offset = kExtCapabilityStart;
  for (;;) {
    const std::uint32_t header = read32(offset);
    if (header == 0 || header == 0xFFFFFFFF || visited[offset]) break;
    visited[offset] = true;
    if ((header & 0xFFFF) == id) return offset;
    if (header < 0x400000) break;  // next pointer below 4: end of list
    // The header holds the id in its low 16 bits and the next offset in its top 12. For 0x14820001
    // the id is 1 and the next offset 0x148. The result is at most 0xFFC, within the bitset.
    offset = (header >> 20) & ~3u;
  }
  return kPciCapabilityAbsent;
}

int get_cpu_die_type(const DravoHandlePtr& driver, std::string& text) {
  // Domain 0, bus 0xFF, device 0x1E, function 3. A failed read gives 0xFF, which falls to "none".
  const PciDevice uncore((0xFFull << 16) | (0x1E << 8) | 3, driver);
  switch (uncore.read8(0x94)) {
    case 0xC0: text = "xcc"; break;
    case 0x40: text = "mcc"; break;
    default: text = "none"; break;
  }
  return 0;
}
