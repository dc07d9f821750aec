/*
 * Reads a stored configuration copy through the caller's reader, yields nothing unless every check
 * passes, and chooses between the two slots by epoch.
 */
#include "server/drive/meta_copy.h"

#include <cstring>

std::optional<WholeCopy> read_whole_copy(const MetaPartReader& read, MetaSlot slot) {
  WholeCopy copy{};
  if (read(slot.header_part, &copy.header, sizeof copy.header) != 0) return std::nullopt;
  const DravoMetaHeader& h = copy.header;
  // These checks come before DravoConfSize is used: the size is bounded by the record's region
  // before it sets the buffer length and the read.
  if (std::memcmp(h.Magic, kDravoMetaMagic, sizeof h.Magic) != 0 || h.Reserved_1 != 0 ||
      h.Version != kDravoMetaVersion || meta_header_crc(h) != h.HeaderCrc ||
      h.DravoConfSize > metadata_regions[slot.record_part].size)
    return std::nullopt;
  copy.bytes.resize(h.DravoConfSize);
  if (h.DravoConfSize != 0 && read(slot.record_part, copy.bytes.data(), copy.bytes.size()) != 0)
    return std::nullopt;
  if (meta_crc32(copy.bytes.data(), copy.bytes.size()) != h.DravoConfCrc) return std::nullopt;
  if (!copy.record.ParseFromString(copy.bytes)) return std::nullopt;
  return copy;
}

std::optional<WholeCopy> read_newest_whole_copy(const MetaPartReader& read) {
  std::optional<WholeCopy> first = read_whole_copy(read, kFirstMetaSlot);
  std::optional<WholeCopy> second = read_whole_copy(read, kSecondMetaSlot);
  if (!first) return second;
  // With epoch 7 in the first slot and 8 in the second, the second wins; at 8 and 8 the first
  // does.
  if (second && second->record.config_epoch() > first->record.config_epoch()) return second;
  return first;
}
