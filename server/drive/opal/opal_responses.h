// Replies of the drive to the unlock's commands: the SyncSession that answers
// StartSession, and the method reply to Set. Both copy the received transfer
// (a bounded ComPacket) and decode it on construction:
//
//   COpalSessionResp reply(buffer, 4096);
//   std::uint32_t tsn = 0;
//   if (reply.Status() == 0 && reply.TperSessionId(&tsn)) ...
//
// A reply whose ComPacket length is 0, from 1 to 35, or past the bytes
// received is no reply: its status stays 0x3F (FAIL).
#pragma once

#include <cstdint>
#include <vector>

#include "server/drive/opal/opal_payload.h"

class COpalResponse {
 public:
  virtual ~COpalResponse() = default;
  // Copies the ComPacket; the payload offset (56), or 0 when it is no reply.
  virtual std::uint32_t Parse(const std::uint8_t* received, std::uint32_t length);
  virtual std::int32_t Status() const = 0;

 protected:
  const std::uint8_t* payload() const { return copy_.data() + payload_offset_; }
  std::uint32_t payload_length() const { return total_length_ - payload_offset_; }

 private:
  std::vector<std::uint8_t> copy_;
  std::uint32_t total_length_ = 0;
  std::uint32_t payload_offset_ = 0;
};

class COpalSessionResp final : public COpalResponse {
 public:
  COpalSessionResp(const std::uint8_t* received, std::uint32_t length);
  std::int32_t Status() const override { return payload_.method_status().status(); }
  // The TPer session number: the second positional integer of the arguments
  // (the HSN is first); named values do not count. False, logged, when there
  // is none.
  bool TperSessionId(std::uint32_t* tsn) const;

 private:
  COpalCmdPayload payload_;
};

class COpalMethodResp final : public COpalResponse {
 public:
  COpalMethodResp(const std::uint8_t* received, std::uint32_t length);
  std::int32_t Status() const override { return method_status_.status(); }

 private:
  COpalList results_;
  COpalMethodStatus method_status_;
};

// The ComPacket length of a received transfer (what follows its header).
std::uint32_t OpalComPacketLength(const std::uint8_t* received);
