/*
 * Gets DMA pages for one command from the pool and lays them out as the command's PRP entries.
 * take() sizes the request, the constructor fills the list page if there is one, and prp1() and
 * prp2() then read that layout back. Both copy directions go through walk(), which cuts a byte
 * range at page boundaries because the pages are addressed one by one.
 */
#include "platform/sim/driver/transfer_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/driver/little_endian.h"

namespace sim::driver {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMaxPages = kPage / 8;  // one list page

}  // namespace

std::unique_ptr<TransferBuffer> TransferBuffer::take(PagePool& pool, std::size_t bytes,
                                                     PagePool::Deadline deadline) {
  // Zero bytes still get one page, so prp1() has a page to name; 4097 bytes get two.
  const std::size_t data = std::max<std::size_t>(1, (bytes + kPage - 1) / kPage);
  if (data > kMaxPages) return nullptr;
  // Up to two data pages fit in PRP1 and PRP2 themselves; 3 data pages take 4 with the list.
  const std::size_t total = data + (data > 2 ? 1 : 0);
  std::vector<std::uint32_t> pages = pool.take(static_cast<std::uint32_t>(total), deadline);
  if (pages.empty()) return nullptr;
  return std::unique_ptr<TransferBuffer>(new TransferBuffer(pool, std::move(pages), bytes));
}

TransferBuffer::TransferBuffer(PagePool& pool, std::vector<std::uint32_t> pages, std::size_t bytes)
    : pool_(pool),
      pages_(std::move(pages)),
      bytes_(bytes),
      data_pages_(pages_.size() > 2 ? pages_.size() - 1 : pages_.size()) {
  if (data_pages_ > 2) {
    std::uint8_t* list = pool_.host(pages_.back());
    std::memset(list, 0, kPage);
    // List entry 0 is data page 1, because page 0 travels in PRP1.
    for (std::size_t i = 1; i < data_pages_; ++i) le::put64(list + 8 * (i - 1), pool_.phys(pages_[i]));
  }
}

TransferBuffer::~TransferBuffer() { pool_.give(pages_); }

std::uint64_t TransferBuffer::prp1() const { return pool_.phys(pages_[0]); }

std::uint64_t TransferBuffer::prp2() const {
  if (data_pages_ == 1) return 0;
  return pool_.phys(data_pages_ == 2 ? pages_[1] : pages_.back());
}

template <class Step>
void TransferBuffer::walk(std::size_t at, std::size_t bytes, Step step) const {
  // The page bound keeps a copy off the list page. From 4000, 200 bytes go as 96 and 104.
  while (bytes > 0 && at / kPage < data_pages_) {
    const std::size_t n = std::min(bytes, kPage - at % kPage);
    step(pool_.host(pages_[at / kPage]) + at % kPage, n);
    at += n;
    bytes -= n;
  }
}

void TransferBuffer::copy_in(std::size_t at, const void* data, std::size_t bytes) {
  const auto* from = static_cast<const std::uint8_t*>(data);
  walk(at, bytes, [&](std::uint8_t* page, std::size_t n) {
    std::memcpy(page, from, n);
    from += n;
  });
}

void TransferBuffer::copy_out(std::size_t at, void* data, std::size_t bytes) const {
  auto* to = static_cast<std::uint8_t*>(data);
  walk(at, bytes, [&](const std::uint8_t* page, std::size_t n) {
    std::memcpy(to, page, n);
    to += n;
  });
}

}  // namespace sim::driver
