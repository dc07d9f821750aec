/*
 * Moves security-protocol buffers to a drive by one of three routes: the driver's own records, ATA
 * pass-through or SCSI pass-through. Each transfer checks Usable(), builds its request record and
 * hands it to Send(), which turns the driver's answer into 0 or an error code. The constructor
 * opens the invoker. After Close() the transfers return kOpalNotConnected until Open() is called
 * again, which can succeed because the supplied handle is kept.
 */
#include "server/drive/opal/opal_invoker.h"

#include <cstring>

#include "server/drive/opal/opal_pass_through.h"
#include "server/drive/opal/opal_security_records.h"
#include "server/hw/driver/driver_commands.h"

namespace {

constexpr std::uint8_t kAtaTrustedSend = 0x5E;
constexpr std::uint8_t kAtaTrustedReceive = 0x5C;
constexpr std::uint8_t kScsiSecurityProtocolOut = 0xB5;
constexpr std::uint8_t kScsiSecurityProtocolIn = 0xA2;
constexpr std::uint8_t kPassThroughTarget = 1;
constexpr std::uint32_t kPassThroughTimeoutSeconds = 3;
constexpr std::uint8_t kScsiCdbLength = 12;
constexpr std::uint8_t kScsiSenseLength = 64;

// Both values are tested because Win32 calls differ in which one they return for a failed open.
bool handle_valid(plat::HANDLE h) { return h != nullptr && h != plat::INVALID_HANDLE_VALUE; }

}  // namespace

// handle_supplied_ is set before the body runs because Open() tests it. An empty driver still
// gives a constructed object, only a closed one.
COpalWinInvoker::COpalWinInvoker(DravoHandlePtr driver) : driver_(std::move(driver)), handle_supplied_(true) {
  Open();
}

COpalWinInvoker::~COpalWinInvoker() { Close(); }

// The result is 0 even when the invoker stays closed, so a caller learns of a bad handle from the
// first transfer, not from here.
plat::DWORD COpalWinInvoker::Open() {
  open_ = handle_supplied_ && driver_ && handle_valid(driver_->get());
  return 0;
}

void COpalWinInvoker::Close() {
  open_ = false;
  if (!handle_supplied_) driver_.reset();
}

// The handle is looked at again for each transfer, so one that has become null or invalid since
// Open() is also caught.
bool COpalWinInvoker::Usable() const { return open_ && driver_ && handle_valid(driver_->get()); }

// Callers must have passed Usable() first, because driver_ is dereferenced here without a check.
plat::DWORD COpalWinInvoker::Send(std::uint32_t command, const void* payload, std::uint32_t payload_length,
                                  void* reply, std::uint32_t reply_length) const {
  plat::DWORD error = 0;
  if (send_driver_request(driver_->get(), command, payload, payload_length, reply, reply_length, &error))
    return 0;
  // A failed request that left no error code still yields a nonzero result, so 0 can only mean
  // success.
  return error ? error : plat::ERROR_GEN_FAILURE;
}

plat::DWORD COpalWinInvoker::IfSend(std::uint32_t instance, const std::uint8_t* buffer, std::uint32_t length,
                                    std::uint8_t protocol, std::uint16_t comid) {
  if (!Usable()) return kOpalNotConnected;
  const std::vector<std::uint8_t> record = EncodeIfSendRecord(instance, protocol, comid, buffer, length);
  // No reply buffer is given: a send reports only its result, and the drive's answer has to be
  // fetched with a separate IfRecv().
  return Send(dravo_ioctl::IOCTL_SEC_SEND, record.data(), static_cast<std::uint32_t>(record.size()), nullptr, 0);
}

plat::DWORD COpalWinInvoker::IfRecv(std::uint32_t instance, std::uint8_t* buffer, std::uint32_t length,
                                    std::uint8_t protocol, std::uint16_t comid) {
  if (!Usable()) return kOpalNotConnected;
  const auto record = EncodeIfRecvRecord(instance, protocol, comid);
  return Send(dravo_ioctl::IOCTL_SEC_RECV, record.data(), kIfRecvRecordSize, buffer, length);
}

plat::DWORD COpalWinInvoker::Ata(bool send, std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                 std::uint16_t comid) {
  if (!Usable()) return kOpalNotConnected;
  AtaPassThroughDirect r;
  // Clearing the record covers the fields not set below, such as the path, the LUN and the
  // previous task file.
  std::memset(&r, 0, sizeof r);
  r.length = sizeof r;
  r.ata_flags = kAtaFlagsDrdyRequired | (send ? kAtaFlagsDataOut : kAtaFlagsDataIn);
  r.target_id = kPassThroughTarget;
  r.data_transfer_length = length;
  r.timeout_seconds = kPassThroughTimeoutSeconds;
  // The direct form carries a pointer, not a copy, so the buffer must stay valid until the request
  // returns.
  r.data_buffer = buffer;
  r.current_task_file[0] = protocol;                                // features
  // The count is in 512-byte blocks, so 4096 bytes give 8. A partial block is dropped and the byte
  // holds at most 255, so length has to be a multiple of 512 up to 130560.
  r.current_task_file[1] = static_cast<std::uint8_t>(length / 512);  // sector count
  // The low byte comes first here, the reverse of the SCSI form: ComID 0x07FE puts FE in [3] and
  // 07 in [4].
  r.current_task_file[3] = static_cast<std::uint8_t>(comid);         // LBA bits 8..15
  r.current_task_file[4] = static_cast<std::uint8_t>(comid >> 8);    // LBA bits 16..23
  r.current_task_file[6] = send ? kAtaTrustedSend : kAtaTrustedReceive;
  return Send(IOCTL_ATA_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r);
}

plat::DWORD COpalWinInvoker::Scsi(bool send, std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                  std::uint16_t comid) {
  if (!Usable()) return kOpalNotConnected;
  ScsiPassThroughDirectWithSense r;
  std::memset(&r, 0, sizeof r);
  // This is the size of the inner part, 56, not of the 256-byte record with its sense area.
  r.sptd.length = sizeof r.sptd;
  r.sptd.target_id = kPassThroughTarget;
  r.sptd.cdb_length = kScsiCdbLength;
  r.sptd.sense_info_length = kScsiSenseLength;
  r.sptd.data_in = send ? kScsiDataOut : kScsiDataIn;
  r.sptd.data_transfer_length = length;
  r.sptd.timeout_seconds = kPassThroughTimeoutSeconds;
  r.sptd.data_buffer = buffer;
  // The offset counts from the start of the whole record, which is why the sense area must travel
  // in the same allocation.
  r.sptd.sense_info_offset = offsetof(ScsiPassThroughDirectWithSense, sense);
  std::uint8_t* cdb = r.sptd.cdb;
  cdb[0] = send ? kScsiSecurityProtocolOut : kScsiSecurityProtocolIn;
  cdb[1] = protocol;
  cdb[2] = static_cast<std::uint8_t>(comid >> 8);
  cdb[3] = static_cast<std::uint8_t>(comid);
  // The length is big-endian in bytes 6 to 9: 4096 becomes 00 00 10 00. Byte 4 stays zero, which
  // makes the unit bytes and not 512-byte blocks.
  for (int i = 0; i < 4; ++i) cdb[6 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return Send(IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r);
}

plat::DWORD COpalWinInvoker::AtaTrustedSend(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                            std::uint16_t comid) {
  return Ata(true, buffer, length, protocol, comid);
}

plat::DWORD COpalWinInvoker::AtaTrustedReceive(std::uint8_t* buffer, std::uint32_t length,
                                               std::uint8_t protocol, std::uint16_t comid) {
  return Ata(false, buffer, length, protocol, comid);
}

plat::DWORD COpalWinInvoker::ScsiSecurityProtocolOut(std::uint8_t* buffer, std::uint32_t length,
                                                     std::uint8_t protocol, std::uint16_t comid) {
  return Scsi(true, buffer, length, protocol, comid);
}

plat::DWORD COpalWinInvoker::ScsiSecurityProtocolIn(std::uint8_t* buffer, std::uint32_t length,
                                                    std::uint8_t protocol, std::uint16_t comid) {
  return Scsi(false, buffer, length, protocol, comid);
}
