/*
 * Keeps free page numbers as a stack: take cuts from the back, waiting on freed_ while too few are
 * left, and give appends and wakes the waiters.
 */
#include "platform/sim/driver/page_pool.h"

namespace sim::driver {

PagePool::PagePool(std::uint64_t phys, std::uint8_t* host, std::uint32_t pages)
    : phys_(phys), host_(host), pages_(pages) {
  free_.reserve(pages);
  for (std::uint32_t p = pages; p-- > 0;) free_.push_back(p);  // lowest pages first
}

std::vector<std::uint32_t> PagePool::take(std::uint32_t count, Deadline deadline) {
  if (count > pages_) return {};
  AnnotatedLock lock(mutex_);
  while (free_.size() < count)
    if (lock.wait_until(freed_, deadline) == std::cv_status::timeout && free_.size() < count)
      return {};
  // With 4 pages free_ starts as 3,2,1,0, so take(2) returns 1,0 and leaves 3,2.
  std::vector<std::uint32_t> pages(free_.end() - count, free_.end());
  free_.resize(free_.size() - count);
  return pages;
}

void PagePool::give(const std::vector<std::uint32_t>& pages) {
  if (pages.empty()) return;
  {
    AnnotatedLock lock(mutex_);
    free_.insert(free_.end(), pages.rbegin(), pages.rend());
  }
  // Waiters may want different counts, so waking just one could pick one that still lacks pages.
  freed_.notify_all();
}

std::uint32_t PagePool::free_pages() const {
  AnnotatedLock lock(mutex_);
  return static_cast<std::uint32_t>(free_.size());
}

}  // namespace sim::driver
