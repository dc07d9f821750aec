// The DMA buffer of one NVMe command the driver issues: data pages from the
// page pool and, for more than two pages, a PRP list page (a transfer is at
// most 512 pages, so one list page holds it). The pages go back to the pool
// with the buffer.
//
//   auto buffer = TransferBuffer::take(pool, 8 * 4096, deadline);
//   buffer->copy_in(0, data, length);    // a write's data
//   command.prp1 = buffer->prp1();
//   command.prp2 = buffer->prp2();
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim/driver/page_pool.h"

namespace sim::driver {

class TransferBuffer {
 public:
  // A buffer of `bytes` (at most 2 MiB), or null when the pool had no pages in time.
  static std::unique_ptr<TransferBuffer> take(PagePool& pool, std::size_t bytes, PagePool::Deadline deadline);
  ~TransferBuffer();
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  std::uint64_t prp1() const;
  std::uint64_t prp2() const;
  std::size_t size() const { return bytes_; }

  // Copies between the caller's memory and the buffer's bytes [at, at + bytes).
  void copy_in(std::size_t at, const void* data, std::size_t bytes);
  void copy_out(std::size_t at, void* data, std::size_t bytes) const;

 private:
  TransferBuffer(PagePool& pool, std::vector<std::uint32_t> pages, std::size_t bytes);
  // Calls `step(page host address, bytes)` for the pieces of [at, at + bytes).
  template <class Step>
  void walk(std::size_t at, std::size_t bytes, Step step) const;

  PagePool& pool_;
  const std::vector<std::uint32_t> pages_;  // data pages, then the list page when there is one
  const std::size_t bytes_;
  const std::size_t data_pages_;
};

}  // namespace sim::driver
