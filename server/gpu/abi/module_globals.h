// The GPU module's globals that the host reaches by symbol: names, types and
// sizes in one list. The module defines them from it, the host declares them
// from it, and the host tests' stand-in module defines its own copy from it:
//
//   #define DRAVO_DECLARE_GLOBAL(type, name, extent) extern DRAVO_DEVICE type name extent;
//   DRAVO_GPU_IF_GLOBALS(DRAVO_DECLARE_GLOBAL)
//
// DRAVO_GPU_IF_GLOBALS belong to the module's gpu_if part, DRAVO_GPU_QUEUE_GLOBALS
// to its gpu_queue part (the command and job pools, whose layout is the
// module's own; the host only clears them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/gpu/abi/dma_pool.h"
#include "server/gpu/abi/nvme_queue_pair.h"

// addr_offs: four tables of 128 offsets indexed by NUMA node id; -1 for nodes without pools.
inline constexpr int kAddrOffsEntries = 512;
inline constexpr int kAddrOffsKernDevice = 0;   // kernel pool: device - physical
inline constexpr int kAddrOffsKernHost = 128;   // kernel pool: host - physical
inline constexpr int kAddrOffsGpuDevice = 256;  // GPU pool: device - physical
inline constexpr int kAddrOffsGpuHost = 384;    // GPU pool: host - physical

inline constexpr int kPaddrTables = 128;  // kern_paddr_tbls, gpu_paddr_tbls: by NUMA node id
inline constexpr int kBar1CounterPageCount = 3;
// The most consistency-check events the module holds for the host to fetch.
inline constexpr std::uint32_t kCcEventCapacity = 8192;

inline constexpr std::size_t kRaidCmdPoolBytes = 0x404000;
inline constexpr std::size_t kParityJobPoolBytes = 136314904;
struct RaidCmdPool;
struct ParityJobPool;

#define DRAVO_GPU_IF_GLOBALS(X)                           \
  X(DRAVO_DMA_Pool, dma_pool, )                           \
  X(std::int64_t, addr_offs, [kAddrOffsEntries])          \
  X(NvmeQueuePair, nvme_qps, [kNvmeQueuePairRecords])     \
  X(std::uint64_t, kern_paddr_tbls, [kPaddrTables])       \
  X(std::uint64_t, gpu_paddr_tbls, [kPaddrTables])        \
  X(std::uint64_t, bar1_paddr_base, )                     \
  X(std::uint64_t, bar1_gaddr_base, )                     \
  X(std::uint64_t, bar1_page_nr, )                        \
  X(std::uint64_t, bar1_paddr_tbl, )                      \
  X(std::uint64_t, bar1_gaddr_pdprp, )                    \
  X(std::uint64_t, bar1_gaddr_pdp2p, )                    \
  X(std::uint64_t, bar1_counter_pages, [kBar1CounterPageCount]) \
  X(std::uint32_t, cc_event_nr, )                         \
  X(std::uint64_t, cc_event_list, [kCcEventCapacity])     \
  X(std::uint64_t, globalPrintfBuffer, )                  \
  X(std::uint64_t, printfBufferPtr, )                     \
  X(std::uint32_t, printfBufferLength, )                  \
  /* member command timeout in ms, 0 for the module's own (10 s); tests shorten it */ \
  X(std::uint32_t, member_timeout_ms, )

#define DRAVO_GPU_QUEUE_GLOBALS(X)     \
  X(std::uint32_t, raid_pool_used, )   \
  X(RaidCmdPool, raid_cmd_pool, )      \
  X(ParityJobPool, pjob_pool, )
