// The identity queries on an open disk (IOCTL_STORAGE_QUERY_PROPERTY and the length).
#include <array>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/disk_wwid.h"
#include <cerrno>

namespace {

// Both identity queries use one buffer for the request and the answer.
using QueryBuffer = std::array<std::uint8_t, 1036>;

// Places the request at the front of the buffer and lets Windows write the answer over it. The
// caller learns only whether the call succeeded, not how long the answer is; because of the zero
// fill, bytes that neither request nor answer touched read as zero.
bool query_property(plat::HANDLE disk, plat::DWORD property_id, QueryBuffer& buffer) {
  buffer.fill(0);
  const plat::STORAGE_PROPERTY_QUERY query{property_id, plat::PropertyStandardQuery, {0}};
  // Copies just the fields in front of AdditionalParameters, which the zero fill has already set.
  std::memcpy(buffer.data(), &query, offsetof(plat::STORAGE_PROPERTY_QUERY, AdditionalParameters));
  // Without an OVERLAPPED structure Windows requires a place for the byte count, even though it is
  // not used here.
  plat::DWORD got = 0;
  return plat::DeviceIoControl(disk, plat::IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(),
                               buffer.size(), buffer.data(), buffer.size(), &got, nullptr);
}

// Copies the record out instead of casting a pointer, since an offset into a byte buffer need not
// be aligned for T.
template <class T>
T record_at(const QueryBuffer& buffer, std::size_t offset) {
  T record;
  std::memcpy(&record, buffer.data() + offset, sizeof record);
  return record;
}

}  // namespace

// Leaves `model` untouched on failure. -EINVAL stands for a failed query or an unusable answer,
// -ENOENT for a usable answer without a product id.
int scsi_get_dev_model(plat::HANDLE disk, std::string& model) {
  QueryBuffer buffer;
  if (!query_property(disk, plat::StorageDeviceProperty, buffer)) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  // Windows puts the structure's size into Version, so another value means that the fields may not
  // lie where this build looks for them.
  const auto descriptor = record_at<plat::STORAGE_DEVICE_DESCRIPTOR>(buffer, 0);
  // An offset outside the answer is no more valid than a wrong version.
  if (descriptor.Version != sizeof(plat::STORAGE_DEVICE_DESCRIPTOR) ||
      descriptor.ProductIdOffset >= buffer.size()) {
    spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
    return -EINVAL;
  }
  if (descriptor.ProductIdOffset == 0) {
    spdlog::error("scsi_get_dev_model: no product id found");
    return -ENOENT;
  }
  const auto* text = reinterpret_cast<const char*>(buffer.data() + descriptor.ProductIdOffset);
  // The scan is bounded in case the terminating zero is missing: with an offset of 1000, at most
  // 36 of the 1036 bytes are looked at.
  model.assign(text, strnlen(text, buffer.size() - descriptor.ProductIdOffset));
  return 0;
}

int scsi_get_dev_wwid(plat::HANDLE disk, std::string& wwid) {
  QueryBuffer buffer;
  if (!query_property(disk, plat::StorageDeviceIdProperty, buffer)) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  const auto descriptor = record_at<plat::STORAGE_DEVICE_ID_DESCRIPTOR>(buffer, 0);
  if (descriptor.Version != sizeof(plat::STORAGE_DEVICE_ID_DESCRIPTOR)) {
    spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -EINVAL;
  }
  if (descriptor.NumberOfIdentifiers == 0) return -ENOENT;
  constexpr std::size_t kHead = offsetof(plat::STORAGE_IDENTIFIER, Identifier);
  // A disk can report several designators of different types, so the chooser sees them in order
  // and keeps the preferred one.
  WwidChooser chooser;
  std::size_t at = offsetof(plat::STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
  // The walk stops where a designator would run past the answer.
  for (plat::DWORD i = 0; i < descriptor.NumberOfIdentifiers && at + kHead <= buffer.size(); ++i) {
    const auto id = record_at<plat::STORAGE_IDENTIFIER>(buffer, at);
    if (at + kHead + id.IdentifierSize > buffer.size()) break;
    // Designators of a port or target describe the way to the disk; only one of the device itself
    // may name it.
    if (id.Association == plat::StorageIdAssocDevice)
      chooser.visit(id.Type, std::string_view(reinterpret_cast<const char*>(buffer.data() + at + kHead),
                                              id.IdentifierSize));
    // NextOffset counts from the start of this designator, not from the end of its bytes, so
    // padding in between is stepped over.
    at += id.NextOffset;
  }
  // Designators were listed, but the chooser accepted none; `wwid` keeps its old value.
  if (!chooser.taken()) return -ENOENT;
  wwid = chooser.text();
  return 0;
}

// Unlike the property queries, this control code needs a handle opened with read access. On
// failure `bytes` stays as it was.
int scsi_get_dev_size(plat::HANDLE disk, std::uint64_t& bytes) {
  plat::GET_LENGTH_INFORMATION info{};
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(disk, plat::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info,
                             sizeof info, &got, nullptr)) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", plat::GetLastError());
    return -EIO;
  }
  bytes = static_cast<std::uint64_t>(info.Length.QuadPart);
  return 0;
}
