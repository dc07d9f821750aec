/*
 * Backs device memory with anonymous host mappings and keeps two tables, allocations and
 * registered host ranges, both keyed by host address and guarded by one mutex. Device addresses
 * are turned back into host addresses before a lookup, so the same range helpers serve both
 * tables. The range check tries both tables first and then asks the module registry about device
 * globals.
 */
#include "platform/sim/gpu/device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/sim/gpu/address_ranges.h"
#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/module_registry.h"

namespace sim {
namespace {

constexpr unsigned kRegisterFlags =
    plat::cudaHostRegisterPortable | plat::cudaHostRegisterMapped | plat::cudaHostRegisterIoMemory;

std::size_t page_rounded(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192. 0 stays 0, a length mmap refuses,
  // so an empty allocation yields address 0.
  return (size + page - 1) / page * page;
}

std::uintptr_t host_key(std::uint64_t device_address) {
  return reinterpret_cast<std::uintptr_t>(emu::device_to_host(device_address));
}

}  // namespace

DeviceMemory::~DeviceMemory() { clear(); }

std::uint64_t DeviceMemory::allocate(std::size_t size) {
  void* host = mmap(nullptr, page_rounded(size), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (host == MAP_FAILED) return 0;
  AnnotatedLock lock(mutex_);
  // The table keeps the requested size, not the rounded one, so range checks end at the last
  // requested byte; code that unmaps must round it again the same way.
  allocations_.emplace(reinterpret_cast<std::uintptr_t>(host), Range{size, 0});
  return emu::host_to_device(host);
}

bool DeviceMemory::release(std::uint64_t device_address) {
  AnnotatedLock lock(mutex_);
  auto it = allocations_.find(host_key(device_address));
  if (it == allocations_.end()) return false;
  munmap(reinterpret_cast<void*>(it->first), page_rounded(it->second.size));
  allocations_.erase(it);
  return true;
}

bool DeviceMemory::in_allocation(std::uint64_t device_address) const {
  AnnotatedLock lock(mutex_);
  return emu::is_device_address(device_address) &&
         range_holding(allocations_, host_key(device_address), 1, size_of) != nullptr;
}

plat::cudaError_t DeviceMemory::register_host(void* host, std::size_t size, unsigned flags) {
  if (host == nullptr || size == 0 || (flags & ~kRegisterFlags) != 0 ||
      emu::is_device_address(reinterpret_cast<std::uintptr_t>(host)))
    return plat::cudaErrorInvalidValue;
  AnnotatedLock lock(mutex_);
  const auto start = reinterpret_cast<std::uintptr_t>(host);
  // Refusing overlap keeps the registered ranges disjoint, so an address belongs to at most one of
  // them.
  if (range_overlaps(registrations_, start, size, size_of))
    return plat::cudaErrorHostMemoryAlreadyRegistered;
  registrations_.emplace(start, Range{size, flags});
  return plat::cudaSuccess;
}

plat::cudaError_t DeviceMemory::unregister_host(void* host) {
  AnnotatedLock lock(mutex_);
  // The key is the exact pointer that was registered; an address further into the range erases
  // nothing.
  if (registrations_.erase(reinterpret_cast<std::uintptr_t>(host)) == 0)
    return plat::cudaErrorHostMemoryNotRegistered;
  return plat::cudaSuccess;
}

std::uint64_t DeviceMemory::mapped_device_address(const void* host) const {
  AnnotatedLock lock(mutex_);
  const Range* r =
      range_holding(registrations_, reinterpret_cast<std::uintptr_t>(host), 1, size_of);
  if (r == nullptr || (r->flags & plat::cudaHostRegisterMapped) == 0) return 0;
  return emu::host_to_device(host);
}

bool DeviceMemory::holds(std::uint64_t device_address, std::size_t size) const {
  if (!emu::is_device_address(device_address)) return false;
  const std::uintptr_t host = host_key(device_address);
  {
    // The lock ends with this scope, so the module registry is asked without mutex_ held.
    AnnotatedLock lock(mutex_);
    if (range_holding(allocations_, host, size, size_of) ||
        range_holding(registrations_, host, size, size_of))
      return true;
  }
  return GpuModuleRegistry::instance().global_holds(reinterpret_cast<const void*>(host), size);
}

void DeviceMemory::clear() {
  AnnotatedLock lock(mutex_);
  // Registered ranges are the caller's memory, so they are forgotten below but not unmapped.
  for (const auto& [host, range] : allocations_)
    munmap(reinterpret_cast<void*>(host), page_rounded(range.size));
  allocations_.clear();
  registrations_.clear();
}

}  // namespace sim
