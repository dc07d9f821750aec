// SetupAPI: device information sets, device properties, device interfaces and
// compatible drivers, over the machine's device tree.
//
// A set is a snapshot of the tree taken when it is built; a device that leaves
// the tree afterwards keeps answering from the snapshot until the set is
// destroyed, as on the platform.
//
//   HDEVINFO set = plat::SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
//                                             DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
//   SP_DEVINFO_DATA dev{sizeof dev};
//   for (DWORD i = 0; plat::SetupDiEnumDeviceInfo(set, i, &dev); ++i) { ... }
//   plat::SetupDiDestroyDeviceInfoList(set);
#pragma once

#include <cstddef>

#include "platform/win32_interface_classes.h"
#include "platform/win32_types.h"

namespace plat {

using HDEVINFO = void*;
using DEVPROPTYPE = ULONG;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;

  friend bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
  }
};
static_assert(sizeof(DEVPROPKEY) == 20);

inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;

inline constexpr GUID kDevPropDeviceGuid = {
    0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr GUID kDevPropDriverGuid = {
    0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
inline constexpr GUID kDevPropRelationsGuid = {
    0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}};

inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {kDevPropDeviceGuid, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {kDevPropDeviceGuid, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {kDevPropDeviceGuid, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {kDevPropDeviceGuid, 16};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {kDevPropDriverGuid, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath = {kDevPropDriverGuid, 5};
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {kDevPropRelationsGuid, 8};

// SetupDiGetClassDevs flags.
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// SP_DEVICE_INTERFACE_DATA flags.
inline constexpr DWORD SPINT_ACTIVE = 0x1;

// Driver list types.
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// cbSize is sizeof this record (8); the path runs on behind it.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

inline constexpr DWORD LINE_LEN = 256;

struct SP_DRVINFO_DATA_V2_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568);
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;

// cbSize is sizeof this record; the hardware ids run on behind it.
struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[LINE_LEN];
  WCHAR InfFileName[MAX_PATH];
  WCHAR DrvDescription[LINE_LEN];
  WCHAR HardwareID[1];
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 544);

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                              DWORD flags);
// The same on a named machine; only the local machine (null) exists.
HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                                DWORD flags, HDEVINFO device_info_set, LPCWSTR machine_name,
                                LPVOID reserved);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD member_index, SP_DEVINFO_DATA* device);
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_id, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* device);
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, BYTE* buffer, DWORD buffer_size,
                               DWORD* required_size, DWORD flags);

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 const GUID* interface_class, DWORD member_index,
                                 SP_DEVICE_INTERFACE_DATA* interface_data);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR device_path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* interface_data);
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data);
// Fills device (when given) even when the detail buffer is too small.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required_size,
                                      SP_DEVINFO_DATA* device);

BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type,
                            DWORD member_index, SP_DRVINFO_DATA_W* driver);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 SP_DRVINFO_DATA_W* driver, SP_DRVINFO_DETAIL_DATA_W* detail,
                                 DWORD detail_size, DWORD* required_size);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type);

}  // namespace plat
