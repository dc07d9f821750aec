/*
 * Builds device broadcast records as byte vectors: a fixed head followed by a tail of variable
 * length. Both functions compute the record's size, allocate zeroed bytes, copy the head only up
 * to where the tail starts, then write the tail. The closing zero is never written explicitly; it
 * is left over from the zeroed allocation.
 */
#include "platform/sim/services/broadcast_records.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/wide_text.h"

namespace sim {

std::vector<std::uint8_t> device_interface_record(const plat::GUID& interface_class,
                                                  std::string_view device_path) {
  const std::u16string name = to_utf16(device_path);
  // Two bytes per UTF-16 unit, terminator included: a path of 3 units adds 8 bytes.
  const std::size_t size =
      offsetof(plat::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
  // Never shorter than the struct, so a reader of its fields stays inside.
  std::vector<std::uint8_t> bytes(std::max(size, sizeof(plat::DEV_BROADCAST_DEVICEINTERFACE_W)));
  plat::DEV_BROADCAST_DEVICEINTERFACE_W head{};
  // The record's own size, which can be smaller than the vector when that was widened to the whole
  // struct.
  head.dbcc_size = static_cast<plat::DWORD>(size);
  head.dbcc_devicetype = plat::DBT_DEVTYP_DEVICEINTERFACE;
  head.dbcc_classguid = interface_class;
  std::memcpy(bytes.data(), &head, offsetof(plat::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
  std::memcpy(bytes.data() + offsetof(plat::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name),
              name.data(), name.size() * 2);
  return bytes;
}

std::vector<std::uint8_t> driver_event_record(plat::HANDLE device, plat::HDEVNOTIFY registration,
                                              std::uint32_t kind, std::string_view nqn) {
  constexpr std::size_t data_at = offsetof(plat::DEV_BROADCAST_HANDLE, dbch_data);
  // The tail is 4 bytes of kind, the NQN and one zero: an NQN of 10 bytes makes it 15.
  const std::size_t size = data_at + sizeof kind + nqn.size() + 1;
  std::vector<std::uint8_t> bytes(std::max(size, sizeof(plat::DEV_BROADCAST_HANDLE)));
  plat::DEV_BROADCAST_HANDLE head{};
  head.dbch_size = static_cast<plat::DWORD>(size);
  head.dbch_devicetype = plat::DBT_DEVTYP_HANDLE;
  head.dbch_handle = device;
  head.dbch_hdevnotify = registration;
  head.dbch_eventguid = kDriverEventGuid;
  // -1 says that the record carries no name text.
  head.dbch_nameoffset = -1;
  std::memcpy(bytes.data(), &head, data_at);
  // Shifting fixes the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
  const std::uint8_t kind_le[4] = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(kind >> 8),
                                   static_cast<std::uint8_t>(kind >> 16),
                                   static_cast<std::uint8_t>(kind >> 24)};
  std::memcpy(bytes.data() + data_at, kind_le, sizeof kind_le);
  std::memcpy(bytes.data() + data_at + sizeof kind_le, nqn.data(), nqn.size());
  return bytes;
}

}  // namespace sim
