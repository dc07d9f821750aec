// What the host sees of the GPU module: its kernels and the device globals it
// copies to and from (by symbol), declared from server/gpu/abi.
//
//   plat::cudaMemcpyToSymbol(nvme_qps, table.data(), sizeof nvme_qps);
//   plat::cudaLaunchKernel(gpu_prepare_run, plat::dim3(4), plat::dim3(512), nullptr, 0, stream1);
#pragma once

#include <cstdint>

#include "server/gpu/abi/device_qualifiers.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/gpu/abi/launch_shape.h"
#include "server/gpu/abi/module_globals.h"

// Set-up kernels (gpu_if), launched as launch_shape.h says.
DRAVO_GLOBAL void gpu_init_tables();
DRAVO_GLOBAL void gpu_attach_ipc(IPCPage* page, std::uint32_t cpu_queues);
DRAVO_GLOBAL void gpu_config_queues(std::uint32_t queues_per_drive, std::uint32_t primary_blocks);
DRAVO_GLOBAL void gpu_prepare_run();
DRAVO_GLOBAL void read_ptr(std::uint32_t* from, std::uint32_t* to);
DRAVO_GLOBAL void set_dbl(std::uint32_t* doorbell, std::uint32_t value);

// Persistent grids (gpu_queue), launched as launch_shape.h says.
DRAVO_GLOBAL void gpu_nvme_main(std::uint32_t queues_per_drive);
DRAVO_GLOBAL void gpu_k2(std::uint32_t cpu_queues);

#define DRAVO_DECLARE_GLOBAL(type, name, extent) extern DRAVO_DEVICE type name extent;
DRAVO_GPU_IF_GLOBALS(DRAVO_DECLARE_GLOBAL)
DRAVO_GPU_QUEUE_GLOBALS(DRAVO_DECLARE_GLOBAL)
#undef DRAVO_DECLARE_GLOBAL
