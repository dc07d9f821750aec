/*
 * Allocates one stretch of GPU memory, makes it reachable for the host through the BAR1 window and
 * cuts it into the rings, pages and buffers a layout asks for. The layout is a bit mask:
 * bar1_layout_units adds up its size, bar1_dma_alloc allocates, pins and maps that many units, and
 * carve hands them out in a fixed order. The pools own the block and release it in their
 * destructor. The record and clock functions accept null pools, which is what a failed build
 * returns.
 */
#include "server/hw/dma/bar1_dma_pools.h"

#include <cstring>
#include <span>

#include <spdlog/spdlog.h>

#include "platform/cuda_driver.h"
#include "server/hw/dma/bar1_hooks.h"
#include <cerrno>

using namespace plat;

namespace {

// The space one layout bit needs, in units of kBar1UnitBytes. It must cover what carve takes for
// that bit, because the carver relies on the total and does not check for the end of the block.
struct LayoutPart {
  unsigned bit;
  unsigned units;
};

// In carving order.
constexpr LayoutPart kLayoutParts[] = {
    {kBar1PdSqRings, 1040}, {kBar1PdCqRings, 260}, {kBar1DgSqRings, 512},
    {kBar1DgCqRings, 128},  {kBar1DgPages, 1},     {kBar1RegionA, 514},
    {kBar1RegionB, 768},    {kBar1Buffers, 256},   {kBar1CounterPages, 3},
};

constexpr std::string_view kAmdParts[] = {"EPYC", "Threadripper PRO 39", "Threadripper PRO 59"};
constexpr std::string_view kXeonScalableParts[] = {
    "Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
    "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44",
};

// A part may stand anywhere in the brand, so "Xeon(R) Gold 63" matches whatever digits follow it.
template <std::size_t N>
bool names_any(std::string_view brand, const std::string_view (&parts)[N]) {
  for (std::string_view part : parts)
    if (brand.find(part) != std::string_view::npos) return true;
  return false;
}

// Hands out the block's bytes in order as buffers with all three addresses.
class Bar1Carver {
 public:
  explicit Bar1Carver(const Bar1Block& block) : block_(block) {}

  // The device address runs on across units, but host and physical addresses are looked up per
  // page, as neighbouring pages need not be neighbours there. For a buffer longer than a unit
  // those two hold for its first page only.
  DmaBuffer take(std::uint64_t length) {
    // At an offset of two and a half units, `unit` is 2 and `within` is half a unit.
    const std::uint64_t unit = offset_ / kBar1UnitBytes;
    const std::uint64_t within = offset_ % kBar1UnitBytes;
    DmaBuffer buffer{static_cast<std::uint8_t*>(block_.page_host[unit]) + within,
                     block_.device_base + offset_, block_.page_phys[unit] + within};
    offset_ += length;
    return buffer;
  }
  void fill(std::span<DmaBuffer> buffers, std::uint64_t length) {
    for (DmaBuffer& buffer : buffers) buffer = take(length);
  }
  // The next part starts on a fresh unit.
  void next_unit() { offset_ = (offset_ + kBar1UnitBytes - 1) / kBar1UnitBytes * kBar1UnitBytes; }

 private:
  // Held by reference, so the block must outlive the carver.
  const Bar1Block& block_;
  std::uint64_t offset_ = 0;
};

// Follows the order of kLayoutParts and skips parts whose bit is clear; their buffers stay as
// constructed.
void carve(Bar1DmaPools& pools) {
  Bar1Carver carver(pools.block);
  DmaRingTables& rings = pools.rings;
  const unsigned layout = pools.layout;
  if (layout & kBar1PdSqRings) carver.fill(rings.pd_sq_rings, kPdSqRingBytes);
  if (layout & kBar1PdCqRings) carver.fill(rings.pd_cq_rings, kPdCqRingBytes);
  if (layout & kBar1DgSqRings) carver.fill(rings.dg_sq_rings, kDgSqRingBytes);
  if (layout & kBar1DgCqRings) carver.fill(rings.dg_cq_rings, kDgCqRingBytes);
  if (layout & kBar1DgPages) {
    // Only the kDgSlots entries behind the first kPdSlots get their page from this block.
    carver.fill(std::span(rings.pages).subspan(kPdSlots, kDgSlots), kDmaPageBytes);
    carver.next_unit();
  }
  if (layout & kBar1RegionA) pools.region_a = carver.take(514 * kBar1UnitBytes);
  if (layout & kBar1RegionB) pools.region_b = carver.take(768 * kBar1UnitBytes);
  if (layout & kBar1Buffers) carver.fill(pools.buffers, kBar1UnitBytes);
  if (layout & kBar1CounterPages) {
    carver.fill(pools.counter_pages, kBar1UnitBytes);
    // Fresh GPU memory may hold anything, and notify_gpu_clock would take a leftover in word 0 for
    // a request.
    for (const DmaBuffer& page : pools.counter_pages) std::memset(page.host, 0, kBar1UnitBytes);
  }
}

// Undoes a failed allocation after the pages were pinned.
void unpin_and_free(const char* who, std::uint64_t base, std::uint64_t length) {
  if (bar1_unpin_pages(base, length) != 0) spdlog::error("{}: Failed to un-PIN GPU pages", who);
  cuMemFree_v2(base);
}

}  // namespace

// The first list that matches decides; a brand found in neither gets 0x194.
unsigned bar1_layout_for_brand(std::string_view brand) {
  if (names_any(brand, kAmdParts)) return 0x1F7;
  if (names_any(brand, kXeonScalableParts)) return 0x196;
  return 0x194;
}

// Region A and the counter pages together give 514 + 3 = 517 units. Layout 0 gives 0, a length
// bar1_dma_alloc does not accept.
unsigned bar1_layout_units(unsigned layout) {
  unsigned units = 0;
  for (const LayoutPart& part : kLayoutParts)
    if (layout & part.bit) units += part.units;
  return units;
}

// The length must be a multiple of the unit and more than one unit. `block` is written only at the
// very end, so after a failure it is as it was before the call.
int bar1_dma_alloc(const GPUDevice& gpu, std::uint64_t length, Bar1Block& block) {
  static constexpr const char* kWho = "bar1_dma_alloc";
  if (!gpu.bar1_supported()) return -ENOMEM;
  if (length <= kBar1UnitBytes) {
    spdlog::error("{}: Allocation length is too small: {}", kWho, length);
    return -EINVAL;
  }
  if (length % kBar1UnitBytes != 0) {
    spdlog::error("{}: Allocation length is not aligned: {}", kWho, length);
    return -EINVAL;
  }
  CUdeviceptr base = 0;
  if (CUresult rc = cuMemAlloc_v2(&base, length); rc != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to allocate device memory: {}", kWho, static_cast<int>(rc));
    return -ENOMEM;
  }
  // One page address stands for one unit, so the base has to lie on a unit boundary for offsets
  // and pages to agree.
  if (base % kBar1UnitBytes != 0) {
    spdlog::error("{}: Allocated pointer is not aligned: {:x}", kWho, base);
    cuMemFree_v2(base);
    return -EFAULT;
  }
  // Makes CUDA's synchronous memory operations on this range finish before they return; otherwise
  // other devices that access the pages directly could still see old data.
  const unsigned sync_memops = 1;
  if (CUresult rc = cuPointerSetAttribute(&sync_memops, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, base);
      rc != CUDA_SUCCESS) {
    spdlog::error("{}: Failed to set pointer attribute: {}", kWho, static_cast<int>(rc));
    cuMemFree_v2(base);
    return -EFAULT;
  }
  std::vector<std::uint64_t> page_phys;
  // The carver indexes the page lists by unit, so exactly one address per unit is required.
  if (bar1_pin_pages(base, length, page_phys) != 0 || page_phys.size() != length / kBar1UnitBytes) {
    spdlog::error("{}: Failed to pin GPU pages", kWho);
    cuMemFree_v2(base);
    return -EIO;
  }
  std::vector<void*> page_host(page_phys.size(), nullptr);
  const std::uint64_t window = gpu.bar1_base();
  const std::uint64_t window_size = gpu.bar1_size();
  for (std::size_t i = 0; i < page_phys.size(); ++i) {
    const std::uint64_t page = page_phys[i];
    // The whole page has to lie in the window, not just its first byte.
    if (page < window || page + kBar1UnitBytes > window + window_size) {
      spdlog::error("{}: Invalid bar1 range: {:x}+{} not in {:x}+{}", kWho, page, kBar1UnitBytes,
                    window, window_size);
      unpin_and_free(kWho, base, length);
      return -EFAULT;
    }
    if (bar1_map_for_host(page, kBar1UnitBytes, page_host[i]) != 0) {
      spdlog::error("{}: Unable to map bar1 range: {:x}+{} for host", kWho, page, kBar1UnitBytes);
      unpin_and_free(kWho, base, length);
      return -EIO;
    }
  }
  block = {base, length, std::move(page_phys), std::move(page_host)};
  return 0;
}

void bar1_dma_free(const Bar1Block& block) {
  // If unpinning fails, the memory stays allocated, so that pages which may still be pinned are
  // not handed out again.
  if (bar1_unpin_pages(block.device_base, block.length) != 0) {
    spdlog::error("{}: Failed to un-PIN GPU pages", "bar1_dma_free");
    return;
  }
  cuMemFree_v2(block.device_base);
}

// A base of 0 means that no block was allocated.
Bar1DmaPools::~Bar1DmaPools() {
  if (block.device_base != 0) bar1_dma_free(block);
}

std::unique_ptr<Bar1DmaPools> build_bar1_dma_pools(const GPUDevice& gpu, unsigned layout) {
  const unsigned units = bar1_layout_units(layout);
  if (units > kBar1MaxUnits) {
    spdlog::warn("Insufficient BAR1 window: {}", units);
    return nullptr;
  }
  auto pools = std::make_unique<Bar1DmaPools>();
  pools->layout = layout;
  // On failure the pools are destroyed on return.
  if (bar1_dma_alloc(gpu, units * kBar1UnitBytes, pools->block) != 0) return nullptr;
  carve(*pools);
  return pools;
}

// The page list goes along because the physical pages need not be contiguous, while one device
// base covers the whole block.
Bar1Record bar1_record_of(const GPUDevice& gpu, const Bar1DmaPools* pools) {
  Bar1Record record;
  if (pools == nullptr) return record;
  record.paddr_base = gpu.bar1_base();
  record.gaddr_base = pools->block.device_base;
  record.page_nr = pools->block.page_phys.size();
  record.page_paddrs = pools->block.page_phys;
  record.gaddr_pdprp = pools->region_a.device;
  record.gaddr_pdp2p = pools->region_b.device;
  // Without this bit the counter pages were not carved, so the flag tells whether their addresses
  // count.
  record.has_counter_pages = (pools->layout & kBar1CounterPages) != 0;
  for (std::size_t i = 0; i < record.counter_pages.size(); ++i)
    record.counter_pages[i] = pools->counter_pages[i].device;
  return record;
}

// Answers a request at most once: a changed word 0 triggers one clock write, and later calls with
// the same value return early unless `force` is set.
void notify_gpu_clock(const GPUDevice& gpu, Bar1DmaPools* pools, bool force) {
  if (pools == nullptr || (pools->layout & kBar1CounterPages) == 0) return;
  // Word 0: the GPU's request, word 1: the clock the host answers with.
  auto* words = static_cast<volatile std::uint32_t*>(pools->counter_pages[0].host);
  const std::uint32_t request = words[0];
  if (!force && request == pools->last_clock_request) return;
  const unsigned clock = gpu_get_sm_clock(gpu);
  // A clock of 0 is not passed on, and last_clock_request keeps its value, so the next call tries
  // the same request again.
  if (clock == 0) return;
  pools->last_clock_request = request;
  words[1] = clock;
}
