// Simulated physical memory: regions with made-up physical addresses, backed by
// host memory that is committed on first touch.
//
// Devices see memory by physical address (to_host), the process by host
// address (to_phys). An MMIO region belongs to a device: a 32-bit write into
// it through write32 (sim::mmio_write32) stores the value and tells the device.
//
//   const sim::MemoryRegion* ring = sim::PhysicalMemory::instance().allocate(32768, 4096, 0);
//   void* host = sim::PhysicalMemory::instance().to_host(ring->phys, 64);
//
// Process-wide and thread-safe; regions stay where they are until released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>

namespace sim {

// A 32-bit word that a device's thread and its host's threads both reach (a
// register, a doorbell page): acquiring loads and releasing stores, plain moves
// on x86, so what was written before a doorbell is seen by whoever reads it.
inline std::uint32_t load_word32(const volatile void* at) {
  auto* word = const_cast<std::uint32_t*>(static_cast<const volatile std::uint32_t*>(at));
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}
inline void store_word32(volatile void* at, std::uint32_t value) {
  auto* word = const_cast<std::uint32_t*>(static_cast<volatile std::uint32_t*>(at));
  std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

// A device that owns an MMIO region.
class MmioDevice {
 public:
  // A 32-bit write at `offset` into the region; the value is already stored.
  // Runs under the memory map's lock: it must not allocate or release memory.
  virtual void mmio_write(std::uint64_t offset, std::uint32_t value) = 0;

 protected:
  ~MmioDevice() = default;
};

struct MemoryRegion {
  std::uint64_t phys = 0;
  std::uint64_t length = 0;
  std::uint8_t* host = nullptr;
  int numa_node = 0;
  MmioDevice* device = nullptr;  // MMIO regions only
};

class PhysicalMemory {
 public:
  static PhysicalMemory& instance();

  // A zeroed region of `length` bytes whose physical address is a multiple of
  // `align` (a power of two); null when the host cannot reserve it.
  const MemoryRegion* allocate(std::uint64_t length, std::uint64_t align, int numa_node);
  // A zeroed MMIO region of `length` bytes whose writes go to `device`.
  const MemoryRegion* map_mmio(std::uint64_t length, MmioDevice* device);
  // Releases the region that starts at `phys`.
  void release(std::uint64_t phys);

  // The host address of [phys, phys + length) when one region holds it, else null.
  void* to_host(std::uint64_t phys, std::uint64_t length) const;
  // The physical address of a host address inside a region, else 0.
  std::uint64_t to_phys(const volatile void* host) const;

  // Stores `value` and, inside an MMIO region, tells its device.
  void write32(volatile void* host, std::uint32_t value);

 private:
  PhysicalMemory() = default;
  const MemoryRegion* add(std::uint64_t length, std::uint64_t align, int numa_node,
                          MmioDevice* device);
  const MemoryRegion* find_host(std::uintptr_t host) const;  // requires mutex_ (shared)

  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, MemoryRegion> by_phys_;   // guarded by mutex_
  std::map<std::uintptr_t, std::uint64_t> by_host_;  // host start -> phys; guarded by mutex_
  std::uint64_t next_phys_ = 0x100000000;            // guarded by mutex_
};

}  // namespace sim
