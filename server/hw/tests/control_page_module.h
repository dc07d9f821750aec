// A stand-in GPU module for the host side's tests: the kernels and globals of
// the module interface, whose kernels only honour the control-page protocol.
//
// The persistent grids clear their warps' heartbeats until the wanted and
// running versions differ, the stop flag or the GPU error flag is set, or a
// fault is injected (which they report in the GPU error flag). What the
// set-up kernels were given is kept in `control_page_module_log`.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"
#include "server/gpu/gpu_interface.h"

struct ControlPageModuleLog {
  std::uint32_t init_tables_runs;
  std::uint32_t attach_runs;
  std::uint32_t prepare_runs;
  std::uint32_t primary_runs;    // blocks of gpu_nvme_main that ran
  std::uint32_t secondary_runs;  // blocks of gpu_k2 that ran
  std::uint64_t page;            // the control page's device address at the last attach
  std::uint32_t cpu_queues;
  std::uint32_t queues_per_drive;
  std::uint32_t primary_blocks;
};

extern DRAVO_DEVICE ControlPageModuleLog control_page_module_log;
