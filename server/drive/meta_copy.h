// A configuration copy in a drive's metadata area, read whole or not at all.
//
// The area holds two slots of the same layout: the first (parts 0 and 1),
// which every reader, earlier servers and the client's restore included,
// knows, and the second (parts 2 and 3). A save writes the second slot whole,
// then the first, each record before the header that describes it. A crash
// or a failed write at any point thus leaves one slot whole, old or new; a
// slot it cut short fails its checksums and is never taken over a whole one.
//
//   const auto copy = read_newest_whole_copy(
//       [&](int part, void* buffer, std::uint64_t length) { return pd.ReadMetadataPart(part, buffer, length); });
//   if (copy) ... copy->record.config_epoch() ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dravoapi_private.pb.h"
#include "drive_format/meta_header.h"

struct MetaSlot {
  int header_part;
  int record_part;
};
inline constexpr MetaSlot kFirstMetaSlot{kMetaHeaderPart, kMetaConfigPart};
inline constexpr MetaSlot kSecondMetaSlot{kMetaSecondHeaderPart, kMetaSecondConfigPart};

// A slot whose header has the magic and the current layout, whose checksums
// both hold and whose record parses.
struct WholeCopy {
  DravoMetaHeader header;
  std::string bytes;  // the serialized record as stored
  dvapi::DravoConfig record;
};

// Reads `length` bytes of metadata part `part` into `buffer`; 0 or negative.
using MetaPartReader = std::function<int(int part, void* buffer, std::uint64_t length)>;

std::optional<WholeCopy> read_whole_copy(const MetaPartReader& read, MetaSlot slot);
// The whole copy of the greater epoch of the two slots, the first on a tie.
std::optional<WholeCopy> read_newest_whole_copy(const MetaPartReader& read);
