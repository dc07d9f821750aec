/*
 * Turns storage queries, NVMe feature requests and trims into replies laid out as the platform's
 * records. The descriptor answers are assembled in a growing byte vector and then copied out as
 * far as the caller's buffer allows, while the NVMe answers are written straight into that buffer.
 * Results come back as an error code with the number of bytes produced. Nothing is kept between
 * calls: the identity, controller or store to work on is passed in.
 */
#include "platform/sim/machine/storage_queries.h"

#include <cstring>
#include <vector>

#include "platform/win32_storage_ioctl.h"

namespace sim {
namespace {

using namespace plat;

// Copies as much of `answer` as fits; the size words in it tell the caller
// how much there was.
IoResult give(const std::vector<std::uint8_t>& answer, const IoctlRequest& request) {
  // Eight bytes hold the version and size words that open both descriptors. A caller can therefore
  // ask with an 8-byte buffer, read the full size from the successful short answer, and ask again
  // with enough room.
  if (request.out_size < 8) return {ERROR_INSUFFICIENT_BUFFER, 0};
  const DWORD n = std::min<DWORD>(request.out_size, static_cast<DWORD>(answer.size()));
  std::memcpy(request.out, answer.data(), n);
  return {ERROR_SUCCESS, n};
}

// Returns where the text starts, counted from the start of the answer. An offset stays valid when
// the vector reallocates, which a pointer would not. An empty text still gets an offset, to a lone
// terminator.
DWORD append_text(std::vector<std::uint8_t>& answer, const std::string& text) {
  const auto at = static_cast<DWORD>(answer.size());
  answer.insert(answer.end(), text.begin(), text.end());
  answer.push_back(0);
  return at;
}

}  // namespace

long query_property_id(const IoctlRequest& request) {
  // Only the id and the query type are needed, so a query that ends before its additional
  // parameters is accepted. The rest of q stays unset and must not be read.
  if (request.in_size < 8 || !request.in) return -1;
  STORAGE_PROPERTY_QUERY q;
  std::memcpy(&q, request.in, 8);
  return q.QueryType == PropertyStandardQuery ? static_cast<long>(q.PropertyId) : -1;
}

IoResult answer_device_descriptor(const DiskIdentity& identity, const IoctlRequest& request) {
  // The texts begin after the whole structure, its tail included. If the structure takes 40 bytes
  // and the vendor is "ABC", the vendor is at 40 and the product at 44.
  std::vector<std::uint8_t> answer(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
  STORAGE_DEVICE_DESCRIPTOR d{};
  d.Version = sizeof d;
  d.DeviceType = 0;  // direct access
  d.CommandQueueing = 1;
  d.VendorIdOffset = append_text(answer, identity.vendor);
  d.ProductIdOffset = append_text(answer, identity.product);
  d.ProductRevisionOffset = append_text(answer, identity.revision);
  d.SerialNumberOffset = append_text(answer, identity.serial);
  d.BusType = identity.bus_type;
  d.Size = static_cast<DWORD>(answer.size());
  // The header goes in last, because its offsets and total size are known only once the texts are
  // appended.
  std::memcpy(answer.data(), &d, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
  return give(answer, request);
}

IoResult answer_device_id(const DiskIdentity& identity, const IoctlRequest& request) {
  std::vector<std::uint8_t> answer(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 0);
  for (const DesignatorConfig& d : identity.designators) {
    const std::size_t at = answer.size();
    // Rounds the record up to a multiple of 4 so that the next one starts aligned. With a 16-byte
    // header and 9 identifier bytes, 25 becomes 28: IdentifierSize stays 9, NextOffset is 28 and
    // the 3 padding bytes are zero.
    const std::size_t record = (offsetof(STORAGE_IDENTIFIER, Identifier) + d.bytes.size() + 3) & ~std::size_t{3};
    answer.resize(at + record, 0);
    STORAGE_IDENTIFIER id{};
    id.CodeSet = d.code_set;
    id.Type = d.type;
    id.IdentifierSize = static_cast<WORD>(d.bytes.size());
    // Set on the last record as well, so a reader has to stop by the count in the head.
    id.NextOffset = static_cast<WORD>(record);
    id.Association = d.association;
    std::memcpy(answer.data() + at, &id, offsetof(STORAGE_IDENTIFIER, Identifier));
    std::memcpy(answer.data() + at + offsetof(STORAGE_IDENTIFIER, Identifier), d.bytes.data(), d.bytes.size());
  }
  // The size covers all the designators, even when give then cuts the copy short.
  const STORAGE_DEVICE_ID_DESCRIPTOR head{sizeof(STORAGE_DEVICE_ID_DESCRIPTOR),
                                          static_cast<DWORD>(answer.size()),
                                          static_cast<DWORD>(identity.designators.size()), {0}};
  std::memcpy(answer.data(), &head, offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers));
  return give(answer, request);
}

IoResult answer_nvme_query(NvmeController& controller, const IoctlRequest& request) {
  // ProtocolDataOffset counts from the start of the protocol structure, not of the buffer, so
  // kSpecific is added wherever the data is located. With kSpecific at 8, an offset of 40 puts the
  // data at byte 48.
  constexpr DWORD kSpecific = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);
  if (request.in_size < kSpecific + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) || !request.out)
    return {ERROR_INVALID_PARAMETER, 0};
  STORAGE_PROTOCOL_SPECIFIC_DATA protocol;
  std::memcpy(&protocol, static_cast<const std::uint8_t*>(request.in) + kSpecific, sizeof protocol);
  if (protocol.ProtocolType != ProtocolTypeNvme || protocol.ProtocolDataOffset < sizeof protocol ||
      request.out_size < kSpecific + protocol.ProtocolDataOffset + protocol.ProtocolDataLength)
    return {ERROR_INVALID_PARAMETER, 0};
  // Commands fill this scratch buffer rather than the caller's, so a failed one leaves the output
  // untouched.
  std::vector<std::uint8_t> data(4096, 0);
  std::uint16_t status = nvme::kInvalidField;
  DWORD length = protocol.ProtocolDataLength;
  switch (protocol.DataType) {
    case NVMeDataTypeIdentify:
      if (length < 4096) return {ERROR_INVALID_PARAMETER, 0};
      status = controller.identify(static_cast<std::uint8_t>(protocol.ProtocolDataRequestValue),
                                   protocol.ProtocolDataRequestSubValue, data.data());
      // A longer request is cut to the one page that was filled.
      length = 4096;
      break;
    case NVMeDataTypeLogPage:
      if (protocol.ProtocolDataRequestValue != nvme::kLogSmartHealth || length < 512)
        return {ERROR_INVALID_PARAMETER, 0};
      status = controller.smart_log(data.data());
      length = 512;
      break;
    case NVMeDataTypeFeature:
      // The feature's value travels in FixedProtocolReturnData, inside the structure that is
      // echoed back. The data area receives at most 4 bytes, still zero from the scratch buffer.
      status = controller.get_feature(static_cast<std::uint8_t>(protocol.ProtocolDataRequestValue),
                                      protocol.ProtocolDataRequestSubValue, &protocol.FixedProtocolReturnData);
      length = std::min<DWORD>(length, 4);
      break;
    default: return {ERROR_INVALID_PARAMETER, 0};
  }
  // Tested before the status, so that a controller that is gone is reported as disconnected
  // whatever its command returned.
  if (!controller.present()) return {ERROR_DEVICE_NOT_CONNECTED, 0};
  if (status != nvme::kSuccess) return {ERROR_INVALID_PARAMETER, 0};
  // Tells the caller how much data really follows, which may be less than it asked for.
  protocol.ProtocolDataLength = length;
  STORAGE_PROTOCOL_DATA_DESCRIPTOR answer{sizeof answer, sizeof answer, protocol};
  auto* out = static_cast<std::uint8_t*>(request.out);
  std::memcpy(out, &answer, sizeof answer);
  std::memcpy(out + kSpecific + protocol.ProtocolDataOffset, data.data(), length);
  return {ERROR_SUCCESS, kSpecific + protocol.ProtocolDataOffset + length};
}

IoResult answer_nvme_set_property(NvmeController& controller, const IoctlRequest& request) {
  constexpr DWORD kSpecific = offsetof(STORAGE_PROPERTY_SET, AdditionalParameters);
  // The room for the reply is checked before the feature is set, so a call with too small a buffer
  // changes nothing on the controller.
  if (request.in_size < kSpecific + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) || !request.out ||
      request.out_size < sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR))
    return {ERROR_INVALID_PARAMETER, 0};
  STORAGE_PROPERTY_SET head;
  STORAGE_PROTOCOL_SPECIFIC_DATA_EXT protocol;
  std::memcpy(&head, request.in, kSpecific);
  std::memcpy(&protocol, static_cast<const std::uint8_t*>(request.in) + kSpecific, sizeof protocol);
  if ((head.PropertyId != StorageAdapterProtocolSpecificProperty &&
       head.PropertyId != StorageDeviceProtocolSpecificProperty) ||
      head.SetType != PropertyStandardSet || protocol.ProtocolType != ProtocolTypeNvme ||
      protocol.DataType != NVMeDataTypeFeature)
    return {ERROR_INVALID_PARAMETER, 0};
  std::uint32_t cdw0 = 0;
  if (controller.set_feature(static_cast<std::uint8_t>(protocol.ProtocolDataValue), protocol.ProtocolDataSubValue,
                             &cdw0) != nvme::kSuccess)
    return {ERROR_INVALID_PARAMETER, 0};
  if (!controller.present()) return {ERROR_DEVICE_NOT_CONNECTED, 0};
  // The reply is built afresh because the request carries the extended structure and the answer
  // the plain one. Only the type fields and the command's result word are filled, the rest is
  // zero.
  STORAGE_PROTOCOL_DATA_DESCRIPTOR answer{sizeof answer, sizeof answer, {}};
  answer.ProtocolSpecificData.ProtocolType = ProtocolTypeNvme;
  answer.ProtocolSpecificData.DataType = NVMeDataTypeFeature;
  answer.ProtocolSpecificData.FixedProtocolReturnData = cdw0;
  std::memcpy(request.out, &answer, sizeof answer);
  return {ERROR_SUCCESS, sizeof answer};
}

IoResult answer_trim(BlockStore& store, const IoctlRequest& request) {
  DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm;
  if (request.in_size < sizeof dsm || !request.in) return {ERROR_INVALID_PARAMETER, 0};
  std::memcpy(&dsm, request.in, sizeof dsm);
  // The size word may be 0 or the record's size: both are taken.
  if ((dsm.Size != 0 && dsm.Size != sizeof dsm) || dsm.Action != DeviceDsmAction_Trim ||
      !(dsm.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE))
    return {ERROR_INVALID_PARAMETER, 0};
  // Just the entire-range form gets here, so no range list is read and the trim runs from 0 over
  // the store's full size. The store's result is passed on as the error code, with no output
  // bytes.
  return {store.trim(0, store.size()), 0};
}

// An unknown code gives an empty string, not null, so the result can be compared or printed
// directly. The names are literals and need no freeing.
const char* ioctl_name(DWORD code) {
  switch (code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: return "IOCTL_STORAGE_GET_DEVICE_NUMBER";
    case IOCTL_STORAGE_QUERY_PROPERTY: return "IOCTL_STORAGE_QUERY_PROPERTY";
    case IOCTL_STORAGE_SET_PROPERTY: return "IOCTL_STORAGE_SET_PROPERTY";
    case IOCTL_STORAGE_READ_CAPACITY: return "IOCTL_STORAGE_READ_CAPACITY";
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: return "IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES";
    case IOCTL_DISK_GET_LENGTH_INFO: return "IOCTL_DISK_GET_LENGTH_INFO";
    case IOCTL_DISK_SET_CACHE_INFORMATION: return "IOCTL_DISK_SET_CACHE_INFORMATION";
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: return "IOCTL_DISK_SET_DISK_ATTRIBUTES";
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT: return "IOCTL_DISK_DELETE_DRIVE_LAYOUT";
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: return "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS";
    case FSCTL_LOCK_VOLUME: return "FSCTL_LOCK_VOLUME";
    case FSCTL_UNLOCK_VOLUME: return "FSCTL_UNLOCK_VOLUME";
    case FSCTL_DISMOUNT_VOLUME: return "FSCTL_DISMOUNT_VOLUME";
    default: return "";
  }
}

}  // namespace sim
