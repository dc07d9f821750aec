// The pages of the driver's kernel DMA pool that its own transfers use: the
// data of virtual-drive I/O on the drive groups' CPU queues and of the
// driver's own commands to its controllers, and their PRP lists.
//
// Pages are handed out one by one (a transfer's pages need not be adjacent);
// a request waits until enough pages are free or its deadline passes.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "platform/annotated_mutex.h"

namespace sim::driver {

class PagePool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  PagePool(std::uint64_t phys, std::uint8_t* host, std::uint32_t pages);

  // `count` page numbers, or none when the deadline passed first (or the pool
  // could never hold that many).
  std::vector<std::uint32_t> take(std::uint32_t count, Deadline deadline);
  void give(const std::vector<std::uint32_t>& pages);

  std::uint64_t phys(std::uint32_t page) const { return phys_ + std::uint64_t{page} * 4096; }
  std::uint8_t* host(std::uint32_t page) const { return host_ + std::uint64_t{page} * 4096; }
  std::uint32_t free_pages() const;

 private:
  const std::uint64_t phys_;
  std::uint8_t* const host_;
  const std::uint32_t pages_;

  mutable AnnotatedMutex mutex_;
  std::condition_variable freed_;
  std::vector<std::uint32_t> free_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim::driver
