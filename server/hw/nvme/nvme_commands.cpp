/*
 * Sends NVMe identify, log page, feature and trim requests to an open device handle through
 * Windows storage control codes, and turns each outcome into 0 or a negative errno value. Queries
 * share QueryRecord, which builds the request, sends it and reads the answer from the same buffer;
 * the header must be checked before the data is used. Setting a feature and trimming use fixed
 * records of their own. The handle stays the caller's, and nothing is kept between calls.
 */
#include "server/hw/nvme/nvme_commands.h"

#include <cstddef>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_storage_ioctl.h"
#include <cerrno>

namespace {

// The request of an NVMe query: the property query with its protocol-specific
// part, the data behind it. The answer lies over the same bytes as a
// protocol data descriptor, whose data offset counts from offset 8.
struct NvmeQueryHead {
  plat::DWORD PropertyId;
  plat::DWORD QueryType;
  plat::STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecific;
};
// These checks pin the layout that the byte copies below rely on: 8 bytes of ids plus a 40-byte
// protocol part, with the answer's descriptor exactly as long as the request's head.
static_assert(sizeof(NvmeQueryHead) == 48);
static_assert(offsetof(NvmeQueryHead, ProtocolSpecific) == 8);
static_assert(sizeof(plat::STORAGE_PROTOCOL_DATA_DESCRIPTOR) == sizeof(NvmeQueryHead));

constexpr plat::DWORD kCnsController = 1;
constexpr plat::DWORD kCnsNamespace = 0;
constexpr plat::DWORD kLogSmartHealth = 2;

// Data offsets count from here, so an offset of 40 means byte 8 + 40 = 48, the first one behind
// the head.
constexpr plat::DWORD kSpecificAt = offsetof(NvmeQueryHead, ProtocolSpecific);
constexpr plat::DWORD kDataOffset = sizeof(plat::STORAGE_PROTOCOL_SPECIFIC_DATA);  // 40

// The set-property record of Set Features: 8 + 64 + 4 bytes.
struct NvmeSetFeatureRecord {
  plat::DWORD PropertyId;
  plat::DWORD SetType;
  plat::STORAGE_PROTOCOL_SPECIFIC_DATA_EXT ProtocolSpecific;
  plat::DWORD Data;
};
static_assert(sizeof(NvmeSetFeatureRecord) == 76);
static_assert(offsetof(NvmeSetFeatureRecord, ProtocolSpecific) == 8);

// The meaning of two fields depends on data_type. request_value selects the identify structure,
// log page or feature; sub_value carries the namespace id or a feature's cdw11, and is 0 for the
// other queries.
struct NvmeQuery {
  plat::DWORD data_type;
  plat::DWORD request_value;
  plat::DWORD sub_value;
  plat::DWORD data_length;
};

class QueryRecord {
 public:
  // data_length must not exceed 4096, the room that bytes_ has behind the head, and this is not
  // checked here. A 512-byte log query gives a record of 48 + 512 = 560 bytes.
  explicit QueryRecord(const NvmeQuery& query) : length_(sizeof(NvmeQueryHead) + query.data_length) {
    NvmeQueryHead head{};
    head.PropertyId = plat::StorageAdapterProtocolSpecificProperty;
    head.QueryType = plat::PropertyStandardQuery;
    head.ProtocolSpecific.ProtocolType = plat::ProtocolTypeNvme;
    head.ProtocolSpecific.DataType = query.data_type;
    head.ProtocolSpecific.ProtocolDataRequestValue = query.request_value;
    head.ProtocolSpecific.ProtocolDataRequestSubValue = query.sub_value;
    head.ProtocolSpecific.ProtocolDataOffset = kDataOffset;
    head.ProtocolSpecific.ProtocolDataLength = query.data_length;
    std::memcpy(bytes_, &head, sizeof head);
  }

  // Sends the record as input and output; false with the Win32 error.
  bool send(plat::HANDLE handle, plat::DWORD& error) {
    plat::DWORD got = 0;
    // The answer overwrites the request in the same buffer, so a record is good for one send.
    if (plat::DeviceIoControl(handle, plat::IOCTL_STORAGE_QUERY_PROPERTY, bytes_, length_, bytes_,
                              length_, &got, nullptr))
      return true;
    // Read at once, before another system call can replace the thread's last error.
    error = plat::GetLastError();
    return false;
  }

  // Meaningful only after a successful send; before that the bytes still hold the request. Copying
  // them out avoids reading the byte array through a pointer of another type.
  plat::STORAGE_PROTOCOL_DATA_DESCRIPTOR answer() const {
    plat::STORAGE_PROTOCOL_DATA_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, bytes_, sizeof descriptor);
    return descriptor;
  }

  bool header_valid() const {
    const auto descriptor = answer();
    // Both fields must be 48, the descriptor's own size, whatever the length of the data behind
    // it.
    return descriptor.Version == sizeof descriptor && descriptor.Size == sizeof descriptor;
  }

  // Copies `length` bytes of answered data; false when they would lie outside the record.
  bool copy_data(void* out, std::size_t length) const {
    // The offset comes from the device's answer, so it is tested before any byte is read. In a
    // 4096-byte query the record is 4144 bytes long: offset 40 ends exactly at 48 + 4096 = 4144
    // and passes, while 41 is refused.
    const std::size_t at = kSpecificAt + std::size_t{answer().ProtocolSpecificData.ProtocolDataOffset};
    if (at + length > length_) return false;
    std::memcpy(out, bytes_ + at, length);
    return true;
  }

 private:
  plat::DWORD length_;
  std::uint8_t bytes_[sizeof(NvmeQueryHead) + 4096] = {};
};

}  // namespace

int nvme_identify_ctrl(plat::HANDLE handle, NvmeIdentifyData& data) {
  QueryRecord record({plat::NVMeDataTypeIdentify, kCnsController, 0, 4096});
  plat::DWORD error = 0;
  if (!record.send(handle, error)) {
    spdlog::error("Identify Controller: DeviceIoControl failed: {}", error);
    return -EINVAL;
  }
  if (!record.header_valid() || !record.copy_data(data.data(), data.size())) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -EINVAL;
  }
  // The contents are judged after the copy, so `data` may already be overwritten when this returns
  // an error.
  if (!nvme_controller_data_valid(data)) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -EINVAL;
  }
  return 0;
}

int nvme_identify_ns(plat::HANDLE handle, std::uint32_t nsid, NvmeIdentifyData& data) {
  // The namespace id travels as the sub value; the controller query sends 0 there.
  QueryRecord record({plat::NVMeDataTypeIdentify, kCnsNamespace, nsid, 4096});
  plat::DWORD error = 0;
  if (!record.send(handle, error)) {
    spdlog::error("Identify Namespace: DeviceIoControl failed");
    return -EINVAL;
  }
  if (!record.header_valid()) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -EINVAL;
  }
  const auto specific = record.answer().ProtocolSpecificData;
  // copy_data knows the record's size but not how much the device filled in, so the reported
  // length is tested here as well; an answer of 512 bytes is refused.
  if (specific.ProtocolDataOffset > kDataOffset || specific.ProtocolDataLength < 4096 ||
      !record.copy_data(data.data(), data.size())) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -EINVAL;
  }
  return 0;
}

int nvme_get_smart_log(plat::HANDLE handle, NvmeSmartLog& log) {
  // Asks for one 512-byte page; `log` is written only once the header and the bounds have passed.
  QueryRecord record({plat::NVMeDataTypeLogPage, kLogSmartHealth, 0, 512});
  plat::DWORD error = 0;
  if (!record.send(handle, error)) {
    spdlog::error("Get SMART: DeviceIoControl failed: {}", error);
    return -EINVAL;
  }
  if (!record.header_valid() || !record.copy_data(log.data(), log.size())) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -EINVAL;
  }
  return 0;
}

int nvme_get_feature(plat::HANDLE handle, std::uint8_t feature, std::uint32_t cdw11,
                     std::uint32_t& cdw0) {
  QueryRecord record({plat::NVMeDataTypeFeature, feature, cdw11, 4});
  plat::DWORD error = 0;
  if (!record.send(handle, error)) {
    spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", error);
    // A request that fails gives -EIO, while an answer that arrives malformed gives -EINVAL, so
    // callers can tell the two apart.
    return -EIO;
  }
  if (!record.header_valid()) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -EINVAL;
  }
  const auto specific = record.answer().ProtocolSpecificData;
  if (specific.ProtocolDataOffset < kDataOffset || specific.ProtocolDataLength < 4) {
    spdlog::error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -EINVAL;
  }
  // The result is taken from the descriptor's fixed return field, not from the data behind it, so
  // copy_data is not needed. On an error cdw0 stays as it was.
  cdw0 = specific.FixedProtocolReturnData;
  return 0;
}

int nvme_set_feature(plat::HANDLE handle, std::uint8_t feature, std::uint32_t cdw11) {
  NvmeSetFeatureRecord record{};
  record.PropertyId = plat::StorageAdapterProtocolSpecificProperty;
  record.SetType = plat::PropertyStandardSet;
  record.ProtocolSpecific.ProtocolType = plat::ProtocolTypeNvme;
  record.ProtocolSpecific.DataType = plat::NVMeDataTypeFeature;
  record.ProtocolSpecific.ProtocolDataValue = feature;
  record.ProtocolSpecific.ProtocolDataSubValue = cdw11;
  record.ProtocolSpecific.ProtocolDataOffset = kDataOffset;
  record.ProtocolSpecific.ProtocolDataLength = 4;
  plat::DWORD got = 0;
  // The record serves as input and output, so its first fields hold the answer's header
  // afterwards.
  if (!plat::DeviceIoControl(handle, plat::IOCTL_STORAGE_SET_PROPERTY, &record, sizeof record,
                             &record, sizeof record, &got, nullptr)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", plat::GetLastError());
    return -EIO;
  }
  plat::DWORD answer[2];
  std::memcpy(answer, &record, sizeof answer);
  // The answer's version and size lie over PropertyId and SetType. Each must be 48, the
  // descriptor's length, and not the 76 bytes of the record sent.
  if (answer[0] != sizeof(NvmeQueryHead) || answer[1] != sizeof(NvmeQueryHead)) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -EINVAL;
  }
  return 0;
}

int nvme_dealloc(plat::HANDLE handle) {
  // The size word carries the record's length, as the platform asks of this request.
  plat::DEVICE_MANAGE_DATA_SET_ATTRIBUTES record{};
  record.Size = sizeof record;
  record.Action = plat::DeviceDsmAction_Trim;
  // The entire-range flag means that no list of ranges follows the record. The trim is asked for
  // the whole device behind the handle, so its contents must no longer be needed.
  record.Flags = plat::DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | plat::DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
  plat::DWORD got = 0;
  if (!plat::DeviceIoControl(handle, plat::IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &record,
                             sizeof record, &record, sizeof record, &got, nullptr)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -EINVAL;
  }
  return 0;
}
