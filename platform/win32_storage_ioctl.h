// Storage, disk and volume control requests and their records.
//
// The codes are the platform's (device type << 16 | access << 14 | function << 2
// | method); the records keep the platform's layouts, pinned below.
//
//   STORAGE_DEVICE_NUMBER number{};
//   DWORD got = 0;
//   plat::DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
//                         &number, sizeof number, &got, nullptr);
#pragma once

#include <cstddef>

#include "platform/win32_types.h"

namespace plat {

inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr DWORD IOCTL_STORAGE_SET_PROPERTY = 0x2D1404;
inline constexpr DWORD IOCTL_STORAGE_READ_CAPACITY = 0x2D5140;
inline constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;
inline constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION = 0x7C0D8;
inline constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;
inline constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x7C100;
inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
inline constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;
// The storage miniport's service request: carries a driver's private command.
inline constexpr DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

inline constexpr DWORD FILE_DEVICE_DISK = 7;

// STORAGE_PROPERTY_ID values.
inline constexpr DWORD StorageDeviceProperty = 0;
inline constexpr DWORD StorageDeviceIdProperty = 2;
inline constexpr DWORD StorageAdapterProtocolSpecificProperty = 49;
inline constexpr DWORD StorageDeviceProtocolSpecificProperty = 50;
// STORAGE_QUERY_TYPE and STORAGE_SET_TYPE.
inline constexpr DWORD PropertyStandardQuery = 0;
inline constexpr DWORD PropertyStandardSet = 0;

// STORAGE_PROTOCOL_TYPE and STORAGE_PROTOCOL_NVME_DATA_TYPE.
inline constexpr DWORD ProtocolTypeNvme = 3;
inline constexpr DWORD NVMeDataTypeIdentify = 1;
inline constexpr DWORD NVMeDataTypeLogPage = 2;
inline constexpr DWORD NVMeDataTypeFeature = 3;

// STORAGE_BUS_TYPE values reported in the device descriptor.
inline constexpr DWORD BusTypeScsi = 1;
inline constexpr DWORD BusTypeSata = 11;
inline constexpr DWORD BusTypeNvme = 17;

// STORAGE_IDENTIFIER code sets, types and associations.
inline constexpr DWORD StorageIdCodeSetBinary = 1;
inline constexpr DWORD StorageIdCodeSetAscii = 2;
inline constexpr DWORD StorageIdTypeVendorId = 1;
inline constexpr DWORD StorageIdTypeEUI64 = 2;
inline constexpr DWORD StorageIdTypeFCPHName = 3;
inline constexpr DWORD StorageIdTypeScsiNameString = 8;
inline constexpr DWORD StorageIdAssocDevice = 0;
inline constexpr DWORD StorageIdAssocPort = 1;
inline constexpr DWORD StorageIdAssocTarget = 2;

// Data-set management.
inline constexpr DWORD DeviceDsmAction_Trim = 1;
inline constexpr DWORD DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 0x1;
inline constexpr DWORD DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED = 0x80000000;

// Disk attributes.
inline constexpr DWORDLONG DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr DWORDLONG DISK_ATTRIBUTE_READ_ONLY = 0x2;

struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct STORAGE_PROPERTY_SET {
  DWORD PropertyId;
  DWORD SetType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_SET) == 12);

// Answer to StorageDeviceProperty; the texts lie in the answer at their offsets.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

// Answer to StorageDeviceIdProperty: NumberOfIdentifiers STORAGE_IDENTIFIER
// records from Identifiers on, each followed by the next at its NextOffset.
struct STORAGE_DEVICE_ID_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD NumberOfIdentifiers;
  BYTE Identifiers[1];
};
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);

struct STORAGE_IDENTIFIER {
  DWORD CodeSet;
  DWORD Type;
  WORD IdentifierSize;
  WORD NextOffset;
  DWORD Association;
  BYTE Identifier[1];
};
static_assert(sizeof(STORAGE_IDENTIFIER) == 20);
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16);

// The protocol-specific part of an NVMe query; ProtocolDataOffset counts from
// the start of this record.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  DWORD ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);

// The protocol-specific part of a set-property request.
struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
  DWORD ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataValue;
  DWORD ProtocolDataSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataSubValue2;
  DWORD ProtocolDataSubValue3;
  DWORD ProtocolDataSubValue4;
  DWORD ProtocolDataSubValue5;
  DWORD Reserved[5];
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) == 64);

// Answer of an NVMe query: Version and Size are both sizeof this record.
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);

struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
  DWORD Size;
  DWORD Action;
  DWORD Flags;
  DWORD ParameterBlockOffset;
  DWORD ParameterBlockLength;
  DWORD DataSetRangesOffset;
  DWORD DataSetRangesLength;
};
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct STORAGE_READ_CAPACITY {
  DWORD Version;  // sizeof this record, set by the caller
  DWORD Size;
  DWORD BlockLength;
  LARGE_INTEGER NumberOfBlocks;
  LARGE_INTEGER DiskLength;
};
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);
static_assert(offsetof(STORAGE_READ_CAPACITY, NumberOfBlocks) == 16);

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

struct SET_DISK_ATTRIBUTES {
  DWORD Version;  // sizeof this record
  BOOLEAN Persist;
  BYTE Reserved1[3];
  DWORDLONG Attributes;
  DWORDLONG AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);
static_assert(offsetof(SET_DISK_ATTRIBUTES, Attributes) == 8);

// DISK_CACHE_RETENTION_PRIORITY
inline constexpr DWORD EqualPriority = 0;

struct DISK_CACHE_INFORMATION {
  BOOLEAN ParametersSavable;
  BOOLEAN ReadCacheEnabled;
  BOOLEAN WriteCacheEnabled;
  DWORD ReadRetentionPriority;
  DWORD WriteRetentionPriority;
  WORD DisablePrefetchTransferLength;
  BOOLEAN PrefetchScalar;
  union {
    struct {
      WORD Minimum;
      WORD Maximum;
      WORD MaximumBlocks;
    } ScalarPrefetch;
    struct {
      WORD Minimum;
      WORD Maximum;
    } BlockPrefetch;
  };
};
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);
static_assert(offsetof(DISK_CACHE_INFORMATION, ReadRetentionPriority) == 4);

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);

}  // namespace plat
