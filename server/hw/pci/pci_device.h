// PCI configuration space through the storage driver: each access is one
// driver command. No state, no lock; read-modify-write sequences on one
// register are the caller's to serialise.
#pragma once

#include <cstdint>
#include <string>

#include "server/hw/driver/driver_channel.h"

#pragma pack(push, 1)
// Payload of IOCTL_PCI_CONFIG_READ and IOCTL_PCI_CONFIG_WRITE.
struct PciConfigRequest {
  std::uint64_t location;   // packed PCI location
  std::uint32_t offset;     // register offset in configuration space
  std::uint32_t value;      // write: masked to the width; read: 0
  std::uint64_t width;      // 1, 2 or 4 bytes
};
#pragma pack(pop)
static_assert(sizeof(PciConfigRequest) == 24);

inline constexpr std::uint32_t kPciCapabilityAbsent = 0xFFFFFFFF;

class PciDevice {
 public:
  PciDevice(std::uint64_t location, DravoHandlePtr driver)
      : location_(location), driver_(std::move(driver)) {}

  std::uint64_t location() const { return location_; }

  // Reads give all ones of their width when the register cannot be read.
  std::uint8_t read8(std::uint32_t offset) const;
  std::uint16_t read16(std::uint32_t offset) const;
  std::uint32_t read32(std::uint32_t offset) const;

  // 0, -5 when the driver refuses, -2 without a driver handle.
  int write8(std::uint32_t offset, std::uint8_t value) const;
  int write16(std::uint32_t offset, std::uint16_t value) const;
  int write32(std::uint32_t offset, std::uint32_t value) const;

  // Offset of the first capability with the id, or kPciCapabilityAbsent.
  std::uint32_t find_capability(std::uint8_t id) const;
  std::uint32_t find_ext_capability(std::uint16_t id) const;

 private:
  std::uint32_t config_read(std::uint32_t offset, std::uint32_t width) const;
  int config_write(std::uint32_t offset, std::uint32_t value, std::uint32_t width) const;

  std::uint64_t location_;
  DravoHandlePtr driver_;
};

// "xcc", "mcc" or "none": the die type of the processor's uncore function; always 0.
int get_cpu_die_type(const DravoHandlePtr& driver, std::string& text);
