/*
 * Hands out whole-page regions of anonymous host memory under invented physical addresses and
 * translates between the two views. Two maps are kept in step under mutex_: by_phys_ owns the
 * region records, and by_host_ leads from a mapping's start back to its physical address. Both
 * translations take the nearest start at or below the address and then check the length. Pointers
 * to a region stay valid until release(), since a std::map does not move its nodes.
 */
#include "platform/sim/machine/physical_memory.h"

#include <mutex>

#include <sys/mman.h>

namespace sim {
namespace {

// Unmapped space left behind every region, so that an overrun translates to nothing.
constexpr std::uint64_t kGuard = 0x10000;
constexpr std::uint64_t kPage = 4096;

// `to` must be a power of two: round_up(5000, 4096) is 8192, and a value that is already a
// multiple stays as it is.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) & ~(to - 1); }

}  // namespace

PhysicalMemory& PhysicalMemory::instance() {
  // Never destroyed: devices that outlive static destruction (the process's
  // machine) still release their regions into it at exit.
  static PhysicalMemory* memory = new PhysicalMemory;
  return *memory;
}

const MemoryRegion* PhysicalMemory::add(std::uint64_t length, std::uint64_t align, int numa_node,
                                        MmioDevice* device) {
  if (length == 0 || (align & (align - 1))) return nullptr;
  const std::uint64_t mapped = round_up(length, kPage);
  void* host = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return nullptr;
  std::unique_lock lock(mutex_);
  // Physical addresses only grow and are not reused after release(). From 0x100000000, a region of
  // 5000 bytes maps 0x2000 and moves next_phys_ to 0x100012000; a next one aligned to 0x10000
  // starts at 0x100020000.
  const std::uint64_t phys = round_up(next_phys_, align < kPage ? kPage : align);
  next_phys_ = phys + mapped + kGuard;
  MemoryRegion region{phys, length, static_cast<std::uint8_t*>(host), numa_node, device};
  by_host_[reinterpret_cast<std::uintptr_t>(host)] = phys;
  return &(by_phys_[phys] = region);
}

const MemoryRegion* PhysicalMemory::allocate(std::uint64_t length, std::uint64_t align,
                                             int numa_node) {
  return add(length, align, numa_node, nullptr);
}

const MemoryRegion* PhysicalMemory::map_mmio(std::uint64_t length, MmioDevice* device) {
  return add(length, kPage, 0, device);
}

void PhysicalMemory::release(std::uint64_t phys) {
  MemoryRegion region;
  {
    std::unique_lock lock(mutex_);
    auto it = by_phys_.find(phys);
    if (it == by_phys_.end()) return;
    // Copied out, because erasing the node ends the record while munmap still needs its host
    // address and length.
    region = it->second;
    by_host_.erase(reinterpret_cast<std::uintptr_t>(region.host));
    by_phys_.erase(it);
  }
  ::munmap(region.host, round_up(region.length, kPage));
}

void* PhysicalMemory::to_host(std::uint64_t phys, std::uint64_t length) const {
  std::shared_lock lock(mutex_);
  auto it = by_phys_.upper_bound(phys);
  if (it == by_phys_.begin()) return nullptr;
  const MemoryRegion& r = std::prev(it)->second;
  // The first test catches a sum that wraps past 2^64, which would otherwise look like a small
  // end. The end is held to the requested length, not to the mapped pages.
  if (phys + length < phys || phys + length > r.phys + r.length) return nullptr;
  return r.host + (phys - r.phys);
}

const MemoryRegion* PhysicalMemory::find_host(std::uintptr_t host) const {
  auto it = by_host_.upper_bound(host);
  if (it == by_host_.begin()) return nullptr;
  const MemoryRegion& r = by_phys_.at(std::prev(it)->second);
  const auto start = reinterpret_cast<std::uintptr_t>(r.host);
  return host < start + r.length ? &r : nullptr;
}

std::uint64_t PhysicalMemory::to_phys(const volatile void* host) const {
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  std::shared_lock lock(mutex_);
  const MemoryRegion* r = find_host(address);
  return r ? r->phys + (address - reinterpret_cast<std::uintptr_t>(r->host)) : 0;
}

void PhysicalMemory::write32(volatile void* host, std::uint32_t value) {
  store_word32(host, value);
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  // Told under the lock, so that release() of the region waits for writes in
  // flight and a device is never told after it went away.
  std::shared_lock lock(mutex_);
  const MemoryRegion* r = find_host(address);
  if (r && r->device) r->device->mmio_write(address - reinterpret_cast<std::uintptr_t>(r->host), value);
}

}  // namespace sim
