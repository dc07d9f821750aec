// Bar1DmaPools: the BAR1 variant, in which rings and pages live in GPU memory
// inside the GPU's BAR1 window, carved from one block of 64 KiB units.
//
// It is built only when GPUDevice reports BAR1 support, which needs platform
// hooks that this platform does not implement (bar1_hooks.h): here BAR1 is
// always off and the host pools serve every lookup.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "server/gpu/abi/module_globals.h"
#include "server/hw/dma/dma_ring_tables.h"
#include "server/hw/gpu/gpu_device.h"

// Layout bits: what the BAR1 block holds, in the order it is carved.
enum Bar1LayoutBit : unsigned {
  kBar1PdSqRings = 0x1,
  kBar1PdCqRings = 0x2,
  kBar1DgSqRings = 0x4,
  kBar1DgCqRings = 0x8,
  kBar1DgPages = 0x10,
  kBar1RegionA = 0x20,
  kBar1RegionB = 0x40,
  kBar1Buffers = 0x80,
  kBar1CounterPages = 0x100,
};

inline constexpr std::uint64_t kBar1UnitBytes = 64 * 1024;
inline constexpr unsigned kBar1MaxUnits = 3424;

// The layout for the processor whose CPUID brand string is `brand`.
unsigned bar1_layout_for_brand(std::string_view brand);
// The 64 KiB units a layout takes.
unsigned bar1_layout_units(unsigned layout);

// One pinned block of GPU memory: its device base, and per 64 KiB page the
// physical address and the host mapping.
struct Bar1Block {
  std::uint64_t device_base = 0;
  std::uint64_t length = 0;
  std::vector<std::uint64_t> page_phys;
  std::vector<void*> page_host;
};

// 0 with `block` filled, or a negative code after logging.
int bar1_dma_alloc(const GPUDevice& gpu, std::uint64_t length, Bar1Block& block);
void bar1_dma_free(const Bar1Block& block);

struct Bar1DmaPools {
  Bar1DmaPools() = default;
  ~Bar1DmaPools();
  Bar1DmaPools(const Bar1DmaPools&) = delete;
  Bar1DmaPools& operator=(const Bar1DmaPools&) = delete;

  unsigned layout = 0;
  Bar1Block block;
  DmaRingTables rings;
  DmaBuffer region_a;  // its device address goes to the module as bar1_gaddr_pdprp
  DmaBuffer region_b;  // bar1_gaddr_pdp2p
  std::array<DmaBuffer, 256> buffers;
  std::array<DmaBuffer, kBar1CounterPageCount> counter_pages;  // the first carries the GPU's clock request
  std::uint32_t last_clock_request = 0;    // the request word last answered; GPU thread only
};

// Builds the pools of `layout`; empty after logging the cause.
std::unique_ptr<Bar1DmaPools> build_bar1_dma_pools(const GPUDevice& gpu, unsigned layout);

// What the GPU module is told of the BAR1 block (all 0 without BAR1).
struct Bar1Record {
  std::uint64_t paddr_base = 0;  // BAR1 window physical base
  std::uint64_t gaddr_base = 0;  // the block's device base
  std::uint64_t page_nr = 0;     // 64 KiB pages of the block
  std::vector<std::uint64_t> page_paddrs;
  std::uint64_t gaddr_pdprp = 0;  // region A
  std::uint64_t gaddr_pdp2p = 0;  // region B
  bool has_counter_pages = false;
  std::array<std::uint64_t, kBar1CounterPageCount> counter_pages{};  // device addresses
};

Bar1Record bar1_record_of(const GPUDevice& gpu, const Bar1DmaPools* pools);

// Answers the GPU's SM clock request in the first counter page; unless
// `force`, only a request not answered yet. Nothing without counter pages.
void notify_gpu_clock(const GPUDevice& gpu, Bar1DmaPools* pools, bool force);
