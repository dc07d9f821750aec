// PCI configuration reads and writes of any function of the machine's bus.
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"

namespace sim {

using namespace driver;

IoResult StorageDriver::pci_config(const DriverFrame& f, const IoctlRequest& r, bool write) {
  PciConfigRecord record;
  if (const plat::DWORD e = decode_pci_config(f.payload, f.payload_length, &record)) return {e, 0};
  const std::uint64_t width = record.width;
  // The width is tested first, so 4096 - width cannot wrap; a 4-byte access may start at 4092 at
  // the latest, a 1-byte one at 4095.
  if ((width != 1 && width != 2 && width != 4) || record.offset > 4096 - width)
    return {plat::ERROR_INVALID_PARAMETER, 0};
  const auto machine = machine_.lock();
  if (!machine) return {plat::ERROR_DEVICE_NOT_CONNECTED, 0};
  PciBus& bus = machine->pci();
  // An injected fault ends the request before the bus is accessed, so a failed write changes
  // nothing.
  if (const plat::DWORD e = bus.faults().hit(write ? "write" : "read")) return {e, 0};
  const auto w = static_cast<std::uint32_t>(width);
  if (write)
    return {bus.write(record.location, record.offset, w, record.value) ? plat::ERROR_SUCCESS
                                                                       : plat::ERROR_DEVICE_NOT_CONNECTED,
            0};
  // Checked after the write branch because a write returns no data. A read needs 4 bytes of room
  // even for width 1, since the value goes out as 32 bits.
  if (!r.out || r.out_size < 4) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  // An absent function reads all ones, as on the bus.
  le::put32(static_cast<std::uint8_t*>(r.out), bus.read(record.location, record.offset, w));
  return {plat::ERROR_SUCCESS, 4};
}

}  // namespace sim
