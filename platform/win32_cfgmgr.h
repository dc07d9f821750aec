// Configuration manager: device interface lists.
//
//   ULONG chars = 0;
//   plat::CM_Get_Device_Interface_List_SizeW(&chars, &GUID_DEVINTERFACE_DISK, nullptr,
//                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
//   std::u16string list(chars, u'\0');
//   plat::CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, list.data(), chars,
//                                       CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
#pragma once

#include "platform/win32_types.h"

namespace plat {

using CONFIGRET = DWORD;
inline constexpr CONFIGRET CR_SUCCESS = 0x0;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x3;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;

inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;

// Number of characters of the interface list (paths, each ended by a zero,
// and a final zero).
CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* interface_class,
                                             LPWSTR device_id, ULONG flags);
// The interface paths of the class as a list of zero-ended texts ended by a
// further zero; CR_BUFFER_SMALL when `length` characters do not hold it.
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* interface_class, LPWSTR device_id,
                                        LPWSTR buffer, ULONG length, ULONG flags);

}  // namespace plat
