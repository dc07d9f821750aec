// The memory the driver allocates for the server, in simulated physical memory.
//
// - DMA pools: for each NUMA node of the machine a kernel pool and a GPU pool,
//   each one contiguous region whose last pages hold its page-address table
//   (one u64 physical address per page of the pool, every page listed); the
//   record's "uncovered" counts are the pages before the table.
// - The preallocated buffer table (5480 entries, 0 to 5220 used): the control
//   page, 512 DG submission rings of 64 KiB and completion rings of 16 KiB, 2080
//   PD submission rings of 32 KiB and completion rings of 8 KiB, and 36 pages:
//   0-31 one per PD slot, 32-35 one per DG slot. Entries 5221 to 5479 are 0.
//   The 32 PD pages are one MMIO region: a doorbell written there (with
//   sim::mmio_write32) reaches `pd_pages`.
//
// Allocated on first use (the server's first pool or table request, a drive
// group's creation) and released with the object. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/machine/physical_memory.h"
#include "platform/win32_types.h"

namespace sim::driver {

inline constexpr int kPdSlots = 32;
inline constexpr int kDgSlots = 4;
inline constexpr int kPdQueues = 65;   // per PD slot
inline constexpr int kDgQueues = 128;  // CPU queues per DG slot
inline constexpr std::uint32_t kPageSize = 4096;

class DmaMemory {
 public:
  struct Layout {
    std::vector<int> nodes;           // NUMA node ids, ascending
    std::uint32_t kern_pages = 8192;  // per node
    std::uint32_t gpu_pages = 16384;  // per node
  };

  DmaMemory(Layout layout, MmioDevice* pd_pages);
  ~DmaMemory();
  DmaMemory(const DmaMemory&) = delete;
  DmaMemory& operator=(const DmaMemory&) = delete;

  // Allocates everything on the first call; ERROR_NOT_ENOUGH_MEMORY when the
  // host cannot reserve it.
  plat::DWORD ensure();

  DmaPoolReply pool_reply() const;
  // The 5480 table entries, little-endian, into `out` (43840 bytes).
  void write_prealloc_table(std::uint8_t* out) const;

  // Physical addresses (0 before ensure()).
  std::uint64_t dg_sq(int dg, int qid) const { return entry(1 + kDgQueues * dg + qid - 1); }
  std::uint64_t dg_cq(int dg, int qid) const { return entry(513 + kDgQueues * dg + qid - 1); }
  std::uint64_t pd_sq(int slot, int qid) const { return entry(1025 + kPdQueues * slot + qid - 1); }
  std::uint64_t pd_cq(int slot, int qid) const { return entry(3105 + kPdQueues * slot + qid - 1); }
  std::uint64_t pd_page(int slot) const { return entry(5185 + slot); }
  std::uint64_t dg_page(int dg) const { return entry(5185 + kPdSlots + dg); }

  // The host address of a range that lies inside the driver's memory, else null.
  std::uint8_t* host(std::uint64_t phys, std::uint64_t length) const;

  // The pages of the first node's kernel pool the driver moves its own data
  // through (those before the page-address table).
  struct PoolPages {
    std::uint64_t phys = 0;
    std::uint8_t* host = nullptr;
    std::uint32_t count = 0;
  };
  PoolPages transfer_pages() const;

 private:
  struct Region {
    std::uint64_t phys;
    std::uint64_t length;
  };
  std::uint64_t entry(int index) const;
  const MemoryRegion* add(const MemoryRegion* region) DRAVO_REQUIRES(mutex_);
  plat::DWORD allocate() DRAVO_REQUIRES(mutex_);
  void write_page_table(const MemoryRegion& pool, std::uint32_t pages);

  const Layout layout_;
  MmioDevice* const pd_pages_;

  mutable AnnotatedMutex mutex_;
  bool allocated_ DRAVO_GUARDED_BY(mutex_) = false;
  std::vector<Region> regions_ DRAVO_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> table_ DRAVO_GUARDED_BY(mutex_);  // 5480 entries once allocated
  std::vector<DmaPoolNode> nodes_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim::driver
