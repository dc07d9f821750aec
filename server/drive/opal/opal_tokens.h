// Tokens of the TCG Storage data stream: atoms, lists and named values, and
// their encoding into and decoding from byte buffers.
//
//   COpalList args;
//   args.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Uint32(257)));
//   std::uint8_t out[16];
//   std::uint32_t n = args.Encode(out, sizeof out);  // F0 84 00 00 01 01 F1: 7
//
// Encode returns the bytes written, 0 when the token does not fit (nothing is
// then written). Decode returns the bytes consumed, 0 when the data does not
// start with a token of the kind or is not well formed: it never reads past
// `length`, takes no value over 32 bytes, no reserved or long atom, and no
// nesting deeper than kOpalMaxDepth. Tokens are plain values: one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/drive/opal/secure_wipe.h"

// Control tokens of the data stream.
inline constexpr std::uint8_t kOpalStartList = 0xF0;
inline constexpr std::uint8_t kOpalEndList = 0xF1;
inline constexpr std::uint8_t kOpalStartName = 0xF2;
inline constexpr std::uint8_t kOpalEndName = 0xF3;
inline constexpr std::uint8_t kOpalCall = 0xF8;
inline constexpr std::uint8_t kOpalEndOfData = 0xF9;
inline constexpr std::uint8_t kOpalEndOfSession = 0xFA;

// Lists and named values nested inside one another, at most.
inline constexpr int kOpalMaxDepth = 8;

class COpalData {
 public:
  virtual ~COpalData() = default;
  virtual std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity) const = 0;
  std::uint32_t Decode(const std::uint8_t* data, std::uint32_t length) {
    return DecodeNested(data, length, 1);
  }
  virtual std::uint32_t EncodedLength() const = 0;
  virtual void Clear() = 0;

  // Decode at nesting level `depth` (1 for a token on its own).
  virtual std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) = 0;
};

// An atom. The header says what it is: 0 empty; 0x81..0x9F an integer of
// (header & 0x0F) bytes, stored least significant byte first; 0xA0..0xAF a byte
// string of (header & 0x0F) bytes; (0xC0..0xDF) << 8 | n a medium atom of n
// bytes (0xD0nn a byte string). Byte strings keep wire order.
class COpalDataAtom final : public COpalData {
 public:
  static constexpr std::uint32_t kMaxValue = 32;

  COpalDataAtom() = default;
  COpalDataAtom(const COpalDataAtom&) = default;
  COpalDataAtom& operator=(const COpalDataAtom&) = default;
  // Atoms may hold a host challenge: their value does not outlive them.
  ~COpalDataAtom() override { secure_wipe(value_.data(), value_.size()); }
  // A UID: header 0xA8, the eight bytes in wire order.
  explicit COpalDataAtom(const std::array<std::uint8_t, 8>& uid);
  // A one-byte unsigned integer (header 0x81); values up to 63 go out as tiny atoms.
  explicit COpalDataAtom(std::uint8_t value);
  // A byte string of 1 to 32 bytes; any other length gives the empty atom.
  COpalDataAtom(const std::uint8_t* bytes, std::uint32_t length);
  // A 4-byte unsigned integer (header 0x84).
  static COpalDataAtom Uint32(std::uint32_t value);

  std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity) const override;
  std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) override;
  std::uint32_t EncodedLength() const override;
  void Clear() override;

  std::uint16_t header() const { return header_; }
  bool empty() const { return header_ == 0; }
  bool is_integer() const { return header_ >= 0x81 && header_ <= 0x9F; }
  std::uint32_t value_length() const;
  const std::uint8_t* value() const { return value_.data(); }
  // The low 64 bits of an integer atom; 0 for any other atom.
  std::uint64_t uint_value() const;

 private:
  std::uint32_t HeaderLength() const { return header_ > 0xFF ? 2 : 1; }
  bool IsTiny() const { return header_ == 0x81 && value_[0] < 64; }

  std::uint16_t header_ = 0;
  std::array<std::uint8_t, kMaxValue> value_{};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList&) = delete;
  COpalList& operator=(const COpalList&) = delete;

  std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity) const override;
  std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) override;
  std::uint32_t EncodedLength() const override;
  void Clear() override;

  // Takes ownership of the element.
  void Append(std::unique_ptr<COpalData> element);
  const std::vector<std::unique_ptr<COpalData>>& elements() const { return elements_; }
  std::size_t count() const { return elements_.size(); }

 private:
  static constexpr std::uint8_t kStart = kOpalStartList;
  static constexpr std::uint8_t kEnd = kOpalEndList;
  std::vector<std::unique_ptr<COpalData>> elements_;
};

class COpalNamePair final : public COpalData {
 public:
  COpalNamePair() = default;
  // Copies the name and clones the value.
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair&) = delete;
  COpalNamePair& operator=(const COpalNamePair&) = delete;

  std::uint32_t Encode(std::uint8_t* buffer, std::uint32_t capacity) const override;
  std::uint32_t DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) override;
  std::uint32_t EncodedLength() const override;
  void Clear() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

 private:
  friend std::unique_ptr<COpalData> Clone(const COpalData& token);

  static constexpr std::uint8_t kStart = kOpalStartName;
  static constexpr std::uint8_t kEnd = kOpalEndName;
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// A deep copy of an atom, list or named value; null for any other kind.
std::unique_ptr<COpalData> Clone(const COpalData& token);

// The token that starts at `data` (a list, a named value or an atom), decoded
// at nesting level `depth`; null when none is well formed there.
std::unique_ptr<COpalData> DecodeToken(const std::uint8_t* data, std::uint32_t length, int depth,
                                       std::uint32_t* consumed);
