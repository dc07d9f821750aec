/*
 * Talks to a self-encrypting drive through security send and receive commands. Discovery0 must
 * come first: it records the feature descriptors from which is_locked reads the lock state and
 * base_comid takes the address for later commands. UnlockGlobalRange then opens a session, sets
 * the global range unlocked and ends the session, each step being one Run exchange. Two kinds of
 * failure are kept apart: transport errors are returned as codes, while the drive's own verdict on
 * a method goes to last_method_status_.
 */
#include "server/drive/opal/opal_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/drive/opal/opal_commands.h"
#include "server/drive/opal/opal_packet_headers.h"
#include "server/drive/opal/opal_responses.h"
#include "server/drive/opal/opal_uid_tables.h"
#include "server/drive/opal/secure_wipe.h"

namespace {

constexpr std::uint8_t kSecurityProtocol = 1;
constexpr std::uint16_t kDiscoveryComid = 0x0001;
constexpr std::uint32_t kDiscoveryBytes = 2048;
// The Level 0 discovery header takes 48 bytes; the feature descriptors follow it.
constexpr std::uint32_t kFirstDescriptor = 48;
constexpr std::uint8_t kLockingEnabled = 0x02;
constexpr std::uint8_t kLocked = 0x04;

// The drive's time to answer a command, and how long an empty answer is asked again.
constexpr auto kReplyPause = std::chrono::milliseconds(50);
constexpr auto kReplyWait = std::chrono::seconds(2);

std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

CDravoOpalDevice::CDravoOpalDevice(DravoHandlePtr driver, std::int32_t instance)
    : CDravoOpalDevice(std::make_unique<COpalWinInvoker>(std::move(driver)), instance) {}

// The status starts as a failure, so that it cannot pass for success before a method has been
// answered.
CDravoOpalDevice::CDravoOpalDevice(std::unique_ptr<COpalInvoker> invoker, std::int32_t instance)
    : last_method_status_(kOpalStatusFail), instance_(instance), invoker_(std::move(invoker)) {}

void CDravoOpalDevice::Record(std::uint16_t code, const std::uint8_t* data, std::uint32_t available) {
  auto keep = [&](std::uint8_t* field, std::uint32_t size) {
    // Bounded by both the field and the data received: a longer descriptor is cut, and a shorter
    // one leaves the rest of the field as it was.
    std::memcpy(field, data, std::min(size, available));
  };
  switch (code) {
    case kOpalFeatureTper: keep(tper_, sizeof tper_); break;
    case kOpalFeatureLocking: keep(locking_, sizeof locking_); break;
    case kOpalFeatureGeometry: keep(geometry_, sizeof geometry_); break;
    case kOpalSscEnterprise: keep(enterprise_, sizeof enterprise_); break;
    case kOpalSscOpalV1: keep(opal_v1_, sizeof opal_v1_); break;
    case kOpalFeatureSingleUser: keep(single_user_, sizeof single_user_); break;
    case kOpalFeatureDataStore: keep(datastore_, sizeof datastore_); break;
    case kOpalSscOpalV2: keep(opal_v2_, sizeof opal_v2_); break;
    // Unknown features are skipped, as drives may report others.
    default: return;
  }
  if (code == kOpalSscEnterprise || code == kOpalSscOpalV1 || code == kOpalSscOpalV2)
    ssc_ = std::max(ssc_, code);
}

plat::DWORD CDravoOpalDevice::Discovery0() {
  std::vector<std::uint8_t> buffer(kDiscoveryBytes, 0);
  if (const plat::DWORD rc = invoker_->IfRecv(static_cast<std::uint32_t>(instance_), buffer.data(),
                                              kDiscoveryBytes, kSecurityProtocol, kDiscoveryComid))
    return rc;
  // Nothing is read past the parameter data the header announces, nor past the buffer.
  const std::uint64_t announced = std::uint64_t{OpalReadBe32(buffer.data())} + 4;
  // The announced length leaves out its own 4 bytes, and the sum is made in 64 bits so that it
  // cannot wrap. A length of 124 gives a limit of 128; an all-zero reply gives 4, so the loop does
  // not start.
  const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(announced, kDiscoveryBytes));
  std::uint32_t at = kFirstDescriptor;
  // Needs a whole 4-byte descriptor header within the limit; a zero length ends the list.
  while (at + 4 <= limit && buffer[at + 3] != 0) {
    const std::uint8_t length = buffer[at + 3];
    Record(be16(&buffer[at]), &buffer[at + 4], std::min<std::uint32_t>(length, limit - (at + 4)));
    // The length excludes the descriptor's header: one at 48 with length 12 is followed by the
    // next at 64.
    at += 4 + length;
  }
  return 0;
}

// The base ComID is the first two bytes of the chosen SSC's descriptor data, big-endian; 0 when no
// known SSC was recorded.
std::uint16_t CDravoOpalDevice::base_comid() const {
  switch (ssc_) {
    case kOpalSscEnterprise: return be16(enterprise_);
    case kOpalSscOpalV1: return be16(opal_v1_);
    case kOpalSscOpalV2: return be16(opal_v2_);
    default: return 0;
  }
}

bool CDravoOpalDevice::is_locked() const {
  const bool opal_or_enterprise = ssc_ == kOpalSscEnterprise || ssc_ == kOpalSscOpalV1 || ssc_ == kOpalSscOpalV2;
  // Both bits must be set: 0x07 masks to 0x06 and counts as locked, 0x03 masks to 0x02 and does
  // not.
  return opal_or_enterprise && (locking_[0] & (kLockingEnabled | kLocked)) == (kLockingEnabled | kLocked);
}

// Sends the command in buffer and replaces it with the answer, so the caller's command is gone
// afterwards, even when the send fails.
CDravoOpalDevice::Exchange CDravoOpalDevice::Run(std::uint8_t* buffer) {
  Exchange result;
  const auto instance = static_cast<std::uint32_t>(instance_);
  result.send = invoker_->IfSend(instance, buffer, kExchangeBytes, kSecurityProtocol, base_comid());
  std::memset(buffer, 0, kExchangeBytes);  // the command may carry the host challenge
  if (result.send) return result;
  // A drive that has not answered yet returns an empty ComPacket: ask again.
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  for (;;) {
    std::this_thread::sleep_for(kReplyPause);
    std::memset(buffer, 0, kExchangeBytes);
    result.recv = invoker_->IfRecv(instance, buffer, kExchangeBytes, kSecurityProtocol, base_comid());
    // Ends on a receive error, a non-empty ComPacket or the deadline. After the deadline, recv is
    // 0 and the buffer empty, so the caller has to judge the answer by its method status.
    if (result.recv || OpalComPacketLength(buffer) != 0 || std::chrono::steady_clock::now() >= deadline)
      return result;
  }
}

// A return of 0 means that the exchange worked, not that a session is open: callers must also
// check last_method_status_, and may use tsn when that is success.
plat::DWORD CDravoOpalDevice::StartSession(std::uint32_t* tsn, std::int32_t hsn, std::int32_t sp_key,
                                           std::int32_t write, const char* key) {
  std::vector<std::uint8_t> buffer(kExchangeBytes, 0);
  {
    // The inner scope destroys the command, and with it the challenge in its payload, before the
    // exchange; Run clears the encoded copy.
    CCmdStartSession command(base_comid());
    if (command.BuildArgs(hsn, sp_key, kOpalUidAdmin1, write, key) != 0) {
      spdlog::error("StartSession: the host challenge could not be derived");
      return kOpalSetRefused;
    }
    command.Encode(buffer.data(), kExchangeBytes);
  }
  const Exchange exchange = Run(buffer.data());
  if (exchange.send) return exchange.send;
  if (exchange.recv) {
    *tsn = 0;
    return exchange.recv;
  }
  const COpalSessionResp reply(buffer.data(), kExchangeBytes);
  last_method_status_ = reply.Status();
  // The drive refused the session, for instance over a wrong key; the refusal is left in
  // last_method_status_.
  if (last_method_status_ != kOpalStatusSuccess) return 0;
  std::uint32_t number = 0;
  if (!reply.TperSessionId(&number)) {
    spdlog::error("StartSession: the SyncSession reply holds no TPer session number");
    last_method_status_ = kOpalStatusFail;  // no session to use or to end
    return 0;
  }
  *tsn = number;
  return 0;
}

void CDravoOpalDevice::EndSession(std::int32_t hsn, std::uint32_t tsn) {
  std::vector<std::uint8_t> buffer(kExchangeBytes, 0);
  CCmdEndSession command(hsn, static_cast<std::int32_t>(tsn), base_comid());
  command.Encode(buffer.data(), kExchangeBytes);
  // The outcome is ignored, as the unlock has already succeeded or failed by then.
  Run(buffer.data());
}

plat::DWORD CDravoOpalDevice::UnlockGlobalRange(const char* key) {
  std::uint32_t tsn = 0;
  // Opened for writing, which the Set below needs. Both early returns leave without EndSession,
  // since there is no session to end.
  if (const plat::DWORD rc = StartSession(&tsn, kOpalHostSessionNumber, kOpalUidLockingSp, 1, key)) return rc;
  if (last_method_status_ != kOpalStatusSuccess) return kOpalSessionRefused;

  std::vector<std::uint8_t> buffer(kExchangeBytes, 0);
  CLockGlobalRange command(kOpalHostSessionNumber, static_cast<std::int32_t>(tsn), base_comid());
  command.BuildArgs(0, 0);
  command.Encode(buffer.data(), kExchangeBytes);
  const Exchange exchange = Run(buffer.data());
  // A send error takes precedence, as nothing was received in that case.
  plat::DWORD result = exchange.send ? exchange.send : exchange.recv;
  if (result == 0) {
    const COpalMethodResp reply(buffer.data(), kExchangeBytes);
    last_method_status_ = reply.Status();
    if (last_method_status_ != kOpalStatusSuccess) result = kOpalSetRefused;
  }
  // Runs whether or not the Set succeeded, so that the session does not stay open on the drive;
  // result was fixed before it.
  EndSession(kOpalHostSessionNumber, tsn);
  return result;
}
