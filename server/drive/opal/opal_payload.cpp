/*
 * Encodes and decodes a method call by moving one offset through its parts in wire order. Each
 * part returns the bytes it used, with 0 meaning failure, and a part that fails to decode clears
 * the whole call so no half-read values remain.
 */
#include "server/drive/opal/opal_payload.h"

// The base class parses the list, then the first element must be an integer. An empty list or
// another first element counts as failure and resets the status to FAIL, so a malformed reply
// cannot read as success.
std::uint32_t COpalMethodStatus::DecodeNested(const std::uint8_t* data, std::uint32_t length,
                                              int depth) {
  const std::uint32_t used = COpalList::DecodeNested(data, length, depth);
  const auto* first = count() ? dynamic_cast<const COpalDataAtom*>(elements().front().get()) : nullptr;
  if (used == 0 || !first || !first->is_integer()) {
    Clear();
    return 0;
  }
  status_ = static_cast<std::int32_t>(first->uint_value());
  return used;
}

void COpalMethodStatus::Clear() {
  COpalList::Clear();
  for (int i = 0; i < 3; ++i) Append(std::make_unique<COpalDataAtom>(std::uint8_t{0}));
  status_ = kOpalStatusFail;
}

std::uint32_t COpalCmdPayload::EncodedLength() const {
  // The 2 stands for the Call and End of Data tokens, one byte each.
  return 2 + invoking_uid_.EncodedLength() + method_uid_.EncodedLength() + args_.EncodedLength() +
         method_status_.EncodedLength();
}

std::uint32_t COpalCmdPayload::Encode(std::uint8_t* buffer, std::uint32_t capacity) const {
  // This single check covers the complete call, so the results of the part encoders below are not
  // tested one by one.
  if (capacity < EncodedLength()) return 0;
  std::uint32_t at = 0;
  buffer[at++] = kCall;
  at += invoking_uid_.Encode(buffer + at, capacity - at);
  at += method_uid_.Encode(buffer + at, capacity - at);
  at += args_.Encode(buffer + at, capacity - at);
  buffer[at++] = kEndOfData;
  at += method_status_.Encode(buffer + at, capacity - at);
  return at;
}

std::uint32_t COpalCmdPayload::DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) {
  // Data that does not start with a call leaves the object as it was; later failures clear it.
  if (length == 0 || data[0] != kCall) return 0;
  Clear();
  std::uint32_t at = 1;
  for (COpalData* part : {static_cast<COpalData*>(&invoking_uid_), static_cast<COpalData*>(&method_uid_),
                          static_cast<COpalData*>(&args_)}) {
    const std::uint32_t used = part->DecodeNested(data + at, length - at, depth);
    if (used == 0) {
      Clear();
      return 0;
    }
    at += used;
  }
  // The arguments may end exactly at the end of the data, so the bound is tested before the byte
  // is read.
  if (at >= length || data[at] != kEndOfData) {
    Clear();
    return 0;
  }
  ++at;
  const std::uint32_t used = method_status_.DecodeNested(data + at, length - at, depth);
  if (used == 0) {
    Clear();
    return 0;
  }
  return at + used;
}

void COpalCmdPayload::Clear() {
  invoking_uid_.Clear();
  method_uid_.Clear();
  args_.Clear();
  method_status_.Clear();
}
