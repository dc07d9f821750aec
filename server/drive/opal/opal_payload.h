// The payload of a TCG method call and its method status list:
//
//   F8 <invoking UID> <method UID> F0 <arguments> F1 F9 F0 <status> 00 00 F1
//
// COpalCmdPayload encodes the calls the unlock sends and decodes the
// SyncSession reply; COpalMethodStatus reads the status of any method reply.
#pragma once

#include "server/drive/opal/opal_tokens.h"

// Method status codes of the replies.
inline constexpr std::int32_t kOpalStatusSuccess = 0x00;
inline constexpr std::int32_t kOpalStatusNotAuthorized = 0x01;
inline constexpr std::int32_t kOpalStatusFail = 0x3F;

// A status list: three atoms of value 0 until one is decoded, so an encoded
// fresh list reads F0 00 00 00 F1; status 0x3F (FAIL) until then.
class COpalMethodStatus final : public COpalList {
 public:
  COpalMethodStatus() { Clear(); }

  std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) override;
  void Clear() override;

  std::int32_t status() const { return status_; }

 private:
  std::int32_t status_ = kOpalStatusFail;
};

class COpalCmdPayload final : public COpalData {
 public:
  std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity) const override;
  // 0 unless the data starts with the Call token and holds the whole call.
  std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) override;
  std::uint32_t EncodedLength() const override;
  void Clear() override;

  COpalDataAtom& invoking_uid() { return invoking_uid_; }
  COpalDataAtom& method_uid() { return method_uid_; }
  COpalList& args() { return args_; }
  const COpalList& args() const { return args_; }
  const COpalMethodStatus& method_status() const { return method_status_; }

 private:
  static constexpr std::uint8_t kCall = kOpalCall;
  static constexpr std::uint8_t kEndOfData = kOpalEndOfData;
  COpalDataAtom invoking_uid_;
  COpalDataAtom method_uid_;
  COpalList args_;
  COpalMethodStatus method_status_;
};
