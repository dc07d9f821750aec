// The three TCG commands of the unlock: StartSession (to the Session Manager),
// the Set of the global locking range, and EndSession. Each holds the
// ComPacket, Packet and SubPacket headers and a method-call payload, and
// encodes the whole transfer:
//
//   CLockGlobalRange set(257, tsn, comid);
//   set.BuildArgs(0, 0);
//   std::uint32_t n = set.Encode(buffer, 4096);  // 96 bytes; 0 when it does not fit
#pragma once

#include <cstdint>

#include "server/drive/opal/opal_packet_headers.h"
#include "server/drive/opal/opal_payload.h"

class COpalCommand {
 public:
  COpalCommand(std::int32_t hsn, std::int32_t tsn, std::int32_t comid);
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  // The bytes written, or 0 when the command does not fit (nothing is written).
  std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity);

  virtual std::uint32_t EncodePayload(std::uint8_t* buffer, std::uint32_t capacity);
  virtual std::uint32_t EncodePadding(std::uint8_t* buffer);
  virtual std::uint32_t PayloadLength();

 protected:
  OpalComPacketHeader compacket_;
  OpalPacketHeader packet_;
  OpalSubPacketHeader subpacket_;
  COpalCmdPayload payload_;
  std::uint32_t padding_ = 0;
  std::uint32_t total_length_ = 0;
  std::int32_t comid_;
  std::int32_t hsn_;
  std::int32_t tsn_;
  std::int32_t invoking_uid_key_ = 0;
  std::int32_t method_uid_key_ = 1;
};

class CCmdStartSession final : public COpalCommand {
 public:
  explicit CCmdStartSession(std::int32_t comid);
  ~CCmdStartSession() override;

  // 0, or -1 when the host challenge could not be derived from a non-empty key.
  int BuildArgs(std::int32_t hsn, std::int32_t sp_key, std::int32_t authority_key, std::int32_t write,
                const char* key);
};

class CLockGlobalRange final : public COpalCommand {
 public:
  CLockGlobalRange(std::int32_t hsn, std::int32_t tsn, std::int32_t comid);

  void BuildArgs(std::int32_t read_locked, std::int32_t write_locked);
};

class CCmdEndSession final : public COpalCommand {
 public:
  CCmdEndSession(std::int32_t hsn, std::int32_t tsn, std::int32_t comid);

  std::uint32_t EncodePayload(std::uint8_t* buffer, std::uint32_t capacity) override;
  std::uint32_t PayloadLength() override { return 1; }

 private:
  std::uint8_t end_of_session_ = kOpalEndOfSession;
};
