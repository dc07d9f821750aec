/*
 * Reserves all of the driver's memory in one step and answers address queries from it. ensure()
 * runs allocate(), which passes each region through add() so that regions_ lists what a failure or
 * the destructor must release. table_ maps fixed indexes to physical addresses, and the address
 * getters and the table export read it, giving 0 until it is filled. The mutex guards this state.
 */
#include "platform/sim/driver/dma_memory.h"

#include "platform/sim/driver/little_endian.h"

namespace sim::driver {
namespace {

constexpr int kTableEntries = 5480;

// Buffers of one kind fill `count` consecutive table entries from `first` on. Each row starts
// where the one before ends, for example 513 + 512 = 1025.
struct RingKind {
  int first;  // table index
  int count;
  std::uint64_t size;
};
// The preallocated buffers in table order; the pages come last.
constexpr RingKind kRings[] = {
    {0, 1, 4096},             // control page
    {1, 512, 64 * 1024},      // DG submission rings
    {513, 512, 16 * 1024},    // DG completion rings
    {1025, 2080, 32 * 1024},  // PD submission rings
    {3105, 2080, 8 * 1024},   // PD completion rings
};
// The first index after the rings, 3105 + 2080. The address getters in the header repeat these
// start indexes as literals, so both must change together.
constexpr int kPdPagesIndex = 5185;

// Pages of a pool that hold its page-address table (8 bytes per page).
std::uint32_t table_pages(std::uint32_t pages) { return (pages * 8 + kPageSize - 1) / kPageSize; }

}  // namespace

DmaMemory::DmaMemory(Layout layout, MmioDevice* pd_pages) : layout_(std::move(layout)), pd_pages_(pd_pages) {}

DmaMemory::~DmaMemory() {
  for (const Region& r : regions_) PhysicalMemory::instance().release(r.phys);
}

plat::DWORD DmaMemory::ensure() {
  AnnotatedLock lock(mutex_);
  if (allocated_) return plat::ERROR_SUCCESS;
  const plat::DWORD error = allocate();
  if (error != plat::ERROR_SUCCESS) {
    // Undoes a partial allocation. allocated_ stays false, so the next call starts over with empty
    // lists.
    for (const Region& r : regions_) PhysicalMemory::instance().release(r.phys);
    regions_.clear();
    nodes_.clear();
    table_.clear();
    return error;
  }
  allocated_ = true;
  return plat::ERROR_SUCCESS;
}

const MemoryRegion* DmaMemory::add(const MemoryRegion* region) {
  // Null is passed through for the caller to test and is not recorded.
  if (region) regions_.push_back({region->phys, region->length});
  return region;
}

plat::DWORD DmaMemory::allocate() {
  PhysicalMemory& memory = PhysicalMemory::instance();
  for (int id : layout_.nodes) {
    const MemoryRegion* kern =
        add(memory.allocate(std::uint64_t{layout_.kern_pages} * kPageSize, kPageSize, id));
    const MemoryRegion* gpu =
        add(memory.allocate(std::uint64_t{layout_.gpu_pages} * kPageSize, kPageSize, id));
    // Tested only after both went through add(), so if just one succeeded it is still released.
    if (!kern || !gpu) return plat::ERROR_NOT_ENOUGH_MEMORY;
    write_page_table(*kern, layout_.kern_pages);
    write_page_table(*gpu, layout_.gpu_pages);
    const auto table_at = [](const MemoryRegion& pool, std::uint32_t pages) {
      // The table fills the pool's last pages: 8192 pages need 65536 bytes, or 16 pages, so it
      // starts at page 8176.
      return pool.phys + std::uint64_t{pages - table_pages(pages)} * kPageSize;
    };
    nodes_.push_back({static_cast<std::uint8_t>(id), kern->phys, gpu->phys,
                      table_at(*kern, layout_.kern_pages), table_at(*gpu, layout_.gpu_pages)});
  }
  // Zero fill gives the entries that no loop below reaches their value of 0.
  table_.assign(kTableEntries, 0);
  for (const RingKind& kind : kRings) {
    // Each kind is one contiguous region on the first node, so the layout needs at least one node.
    const MemoryRegion* r = add(memory.allocate(kind.size * kind.count, kPageSize, layout_.nodes.front()));
    if (!r) return plat::ERROR_NOT_ENOUGH_MEMORY;
    // Group 1's first submission ring is entry 129, so i = 128 and it lies 8 MiB into the region.
    for (int i = 0; i < kind.count; ++i) table_[kind.first + i] = r->phys + kind.size * i;
  }
  // PD and DG pages are neighbours in the table but separate regions, because only the PD pages
  // are mapped as MMIO.
  const MemoryRegion* pd = add(memory.map_mmio(std::uint64_t{kPdSlots} * kPageSize, pd_pages_));
  const MemoryRegion* dg =
      add(memory.allocate(std::uint64_t{kDgSlots} * kPageSize, kPageSize, layout_.nodes.front()));
  if (!pd || !dg) return plat::ERROR_NOT_ENOUGH_MEMORY;
  for (int i = 0; i < kPdSlots; ++i) table_[kPdPagesIndex + i] = pd->phys + std::uint64_t{kPageSize} * i;
  for (int i = 0; i < kDgSlots; ++i)
    table_[kPdPagesIndex + kPdSlots + i] = dg->phys + std::uint64_t{kPageSize} * i;
  return plat::ERROR_SUCCESS;
}

// The loop also lists the pages that hold the table itself.
void DmaMemory::write_page_table(const MemoryRegion& pool, std::uint32_t pages) {
  std::uint8_t* table = pool.host + std::uint64_t{pages - table_pages(pages)} * kPageSize;
  for (std::uint32_t i = 0; i < pages; ++i)
    le::put64(table + 8 * i, pool.phys + std::uint64_t{i} * kPageSize);
}

DmaPoolReply DmaMemory::pool_reply() const {
  AnnotatedLock lock(mutex_);
  DmaPoolReply r;
  r.kern_pages = layout_.kern_pages;
  r.gpu_pages = layout_.gpu_pages;
  // With the default sizes 8192 - 16 = 8176 kernel pages and 16384 - 32 = 16352 GPU pages.
  r.kern_uncovered = layout_.kern_pages - table_pages(layout_.kern_pages);
  r.gpu_uncovered = layout_.gpu_pages - table_pages(layout_.gpu_pages);
  r.nodes = nodes_;
  return r;
}

void DmaMemory::write_prealloc_table(std::uint8_t* out) const {
  AnnotatedLock lock(mutex_);
  for (int i = 0; i < kTableEntries; ++i)
    le::put64(out + 8 * i, table_.empty() ? 0 : table_[static_cast<std::size_t>(i)]);
}

std::uint64_t DmaMemory::entry(int index) const {
  AnnotatedLock lock(mutex_);
  return table_.empty() ? 0 : table_[static_cast<std::size_t>(index)];
}

// The range must fit inside a single region, even if two happen to adjoin. Comparing length first
// keeps the subtraction from wrapping, where phys + length could overflow. In a region of 0x2000
// bytes, offset 0x1000 with length 0x1000 passes and length 0x1001 fails.
std::uint8_t* DmaMemory::host(std::uint64_t phys, std::uint64_t length) const {
  {
    AnnotatedLock lock(mutex_);
    bool inside = false;
    for (const Region& r : regions_)
      inside = inside || (phys >= r.phys && length <= r.length && phys - r.phys <= r.length - length);
    if (!inside) return nullptr;
  }
  return static_cast<std::uint8_t*>(PhysicalMemory::instance().to_host(phys, length));
}

DmaMemory::PoolPages DmaMemory::transfer_pages() const {
  AnnotatedLock lock(mutex_);
  // Before allocation the result has a count of 0 and a null host.
  if (nodes_.empty()) return {};
  const std::uint64_t phys = nodes_.front().kern_pool;
  // Translating one page is enough for the base address, as the pool is contiguous.
  auto* host = static_cast<std::uint8_t*>(PhysicalMemory::instance().to_host(phys, kPageSize));
  return {phys, host, layout_.kern_pages - table_pages(layout_.kern_pages)};
}

}  // namespace sim::driver
