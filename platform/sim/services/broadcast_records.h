// The broadcast records the notification hub hands to recipients, in the
// platform's byte layouts (platform/win32_notify.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win32_notify.h"

namespace sim {

// The GUID under which the storage driver raises its custom events.
inline constexpr plat::GUID kDriverEventGuid = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// DEV_BROADCAST_DEVICEINTERFACE_W: the class and the zero-terminated wide path.
std::vector<std::uint8_t> device_interface_record(const plat::GUID& interface_class,
                                                  std::string_view device_path);

// DEV_BROADCAST_HANDLE of a driver custom event: dbch_data holds the 32-bit kind
// (little-endian) and the NQN bytes exactly as sent, then one zero byte;
// dbch_size ends after that zero byte.
std::vector<std::uint8_t> driver_event_record(plat::HANDLE device, plat::HDEVNOTIFY registration,
                                              std::uint32_t kind, std::string_view nqn);

}  // namespace sim
