/*
 * Maps a command's PRP pair to host segments, then moves blocks or deallocates ranges on the block
 * store through them. Both command functions finish their range and PRP checks before they change
 * the store, so a command rejected by those checks leaves its contents as they were. Nothing is
 * kept between calls.
 */
#include "platform/sim/machine/nvme_io.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/machine/physical_memory.h"

namespace sim::nvme {

std::uint16_t map_prps(std::uint64_t prp1, std::uint64_t prp2, std::size_t length, std::vector<iovec>& out) {
  constexpr std::uint64_t kPage = 4096;
  PhysicalMemory& memory = PhysicalMemory::instance();
  auto add = [&](std::uint64_t phys, std::size_t bytes) {
    void* host = memory.to_host(phys, bytes);
    if (!host) return false;
    // Pages that follow each other in host memory grow the last segment, so a contiguous 8 KiB
    // buffer becomes one iovec instead of two.
    if (!out.empty() && static_cast<char*>(out.back().iov_base) + out.back().iov_len == host)
      out.back().iov_len += bytes;
    else
      out.push_back({host, bytes});
    return true;
  };
  if (prp1 % 4) return kPrpOffsetInvalid;
  // PRP1 covers only the rest of its own page: at page offset 0xE00 it supplies at most 512 bytes.
  const std::size_t first = std::min<std::size_t>(length, kPage - prp1 % kPage);
  if (!add(prp1, first)) return kDataTransferError;
  std::size_t left = length - first;
  if (left == 0) return kSuccess;
  if (left <= kPage) {
    if (prp2 % kPage) return kPrpOffsetInvalid;
    return add(prp2, left) ? kSuccess : kDataTransferError;
  }
  // PRP2 points at a list; the last entry of a full list page chains to the next page.
  std::uint64_t list = prp2;
  if (list % 8) return kPrpOffsetInvalid;
  while (left > 0) {
    // A list may start mid-page; at page offset 0xFF0 it has two entries before the page ends.
    const std::size_t entries = (kPage - list % kPage) / 8;
    const auto* e = static_cast<const std::uint64_t*>(memory.to_host(list, entries * 8));
    if (!e) return kDataTransferError;
    for (std::size_t i = 0; i < entries && left > 0; ++i) {
      // The last slot is a chain pointer only if more than one page is left; with 4096 bytes or
      // fewer it is the final data page.
      if (i == entries - 1 && left > kPage) {
        list = e[i];
        if (list % 8) return kPrpOffsetInvalid;
        break;
      }
      if (e[i] % kPage) return kPrpOffsetInvalid;
      const std::size_t bytes = std::min<std::size_t>(left, kPage);
      if (!add(e[i], bytes)) return kDataTransferError;
      left -= bytes;
    }
  }
  return kSuccess;
}

std::uint16_t read_write(BlockStore& store, std::uint32_t lba_shift, const Command& cmd, bool write,
                         std::size_t max_bytes) {
  const std::uint64_t blocks = store.size() >> lba_shift;
  const std::uint64_t slba = cmd.cdw10 | (std::uint64_t{cmd.cdw11} << 32);
  const std::uint64_t count = (cmd.cdw12 & 0xFFFF) + 1;
  // Comparing with blocks - slba avoids the wrap that slba + count could have for a huge slba.
  if (slba >= blocks || count > blocks - slba) return kLbaOutOfRange;
  const std::size_t length = count << lba_shift;
  if (length > max_bytes) return kInvalidField;
  std::vector<iovec> segments;
  if (const std::uint16_t status = map_prps(cmd.prp1, cmd.prp2, length, segments)) return status;
  const std::uint64_t offset = slba << lba_shift;
  const int n = static_cast<int>(segments.size());
  const plat::DWORD error =
      write ? store.writev(offset, segments.data(), n) : store.readv(offset, segments.data(), n);
  if (error == plat::ERROR_CRC) return kUnrecoveredReadError;
  if (error != plat::ERROR_SUCCESS) return write ? kWriteFault : kInternalError;
  return kSuccess;
}

std::uint16_t dataset_management(BlockStore& store, std::uint32_t lba_shift, const Command& cmd) {
  const std::size_t count = (cmd.cdw10 & 0xFF) + 1;
  // Without the deallocate bit the command succeeds and its range list is never read.
  if (!(cmd.cdw11 & kDsmDeallocate)) return kSuccess;
  std::vector<DsmRange> list(count);
  std::vector<iovec> segments;
  if (const std::uint16_t status = map_prps(cmd.prp1, cmd.prp2, count * sizeof(DsmRange), segments))
    return status;
  // The list may cross a page boundary, even inside a range, so it is gathered into one array
  // first.
  auto* to = reinterpret_cast<std::uint8_t*>(list.data());
  for (const iovec& s : segments) {
    std::memcpy(to, s.iov_base, s.iov_len);
    to += s.iov_len;
  }
  const std::uint64_t blocks = store.size() >> lba_shift;
  // All ranges are checked before the first trim; a later trim failure still leaves earlier ranges
  // deallocated.
  for (const DsmRange& r : list)
    if (r.slba >= blocks || r.length > blocks - r.slba) return kLbaOutOfRange;
  for (const DsmRange& r : list)
    if (store.trim(r.slba << lba_shift, std::uint64_t{r.length} << lba_shift) != plat::ERROR_SUCCESS)
      return kInternalError;
  return kSuccess;
}

}  // namespace sim::nvme
