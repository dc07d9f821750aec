// What the host sees of the GPU module: its kernels and the device globals it
// copies to and from (by symbol). Launch shapes and sizes as the host uses them.
//
//   plat::cudaMemcpyToSymbol(nvme_qps, table.data(), sizeof nvme_qps);
//   plat::cudaLaunchKernel(gpu_prepare_run, plat::dim3(4), plat::dim3(512), nullptr, 0, stream1);
#pragma once

#include <cstdint>

#include "server/core/ipc_page.h"
#include "server/gpu/device_model.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/nvme/nvme_queue_pair.h"

// Set-up kernels (gpu_if): grid 4 x 512, except gpu_config_queues (1 x 1).
DRAVO_GLOBAL void gpu_init_tables();
DRAVO_GLOBAL void gpu_attach_ipc(IPCPage* page, std::uint32_t cpu_queues);
DRAVO_GLOBAL void gpu_config_queues(std::uint32_t queues_per_drive, std::uint32_t primary_blocks);
DRAVO_GLOBAL void gpu_prepare_run();
DRAVO_GLOBAL void read_ptr(std::uint32_t* from, std::uint32_t* to);
DRAVO_GLOBAL void set_dbl(std::uint32_t* doorbell, std::uint32_t value);

// Persistent grids (gpu_queue): primary min(SM count - 3, 3) x 384 with 0x9200
// bytes of dynamic shared memory; secondary 3 x 1024 with 15808 bytes.
DRAVO_GLOBAL void gpu_nvme_main(std::uint32_t queues_per_drive);
DRAVO_GLOBAL void gpu_k2(std::uint32_t cpu_queues);

struct RaidCmdPool;
struct ParityJobPool;

extern DRAVO_DEVICE DRAVO_DMA_Pool dma_pool;
extern DRAVO_DEVICE std::int64_t addr_offs[512];
extern DRAVO_DEVICE NvmeQueuePair nvme_qps[kNvmeQueuePairRecords];
extern DRAVO_DEVICE std::uint64_t kern_paddr_tbls[128];
extern DRAVO_DEVICE std::uint64_t gpu_paddr_tbls[128];
extern DRAVO_DEVICE std::uint64_t bar1_paddr_base;
extern DRAVO_DEVICE std::uint64_t bar1_gaddr_base;
extern DRAVO_DEVICE std::uint64_t bar1_page_nr;
extern DRAVO_DEVICE std::uint64_t bar1_paddr_tbl;
extern DRAVO_DEVICE std::uint64_t bar1_gaddr_pdprp;
extern DRAVO_DEVICE std::uint64_t bar1_gaddr_pdp2p;
extern DRAVO_DEVICE std::uint64_t bar1_counter_pages[3];
extern DRAVO_DEVICE std::uint32_t cc_event_nr;
extern DRAVO_DEVICE std::uint64_t cc_event_list[8192];
extern DRAVO_DEVICE std::uint64_t globalPrintfBuffer;
extern DRAVO_DEVICE std::uint64_t printfBufferPtr;
extern DRAVO_DEVICE std::uint32_t printfBufferLength;
extern DRAVO_DEVICE std::uint32_t raid_pool_used;
extern DRAVO_DEVICE RaidCmdPool raid_cmd_pool;
extern DRAVO_DEVICE ParityJobPool pjob_pool;

// Member command timeout in milliseconds, 0 for the module's own (10 s). Internal;
// tests shorten it.
extern DRAVO_DEVICE std::uint32_t member_timeout_ms;
