#include "server/hw/tests/control_page_module.h"

struct RaidCmdPool {
  std::uint8_t bytes[kRaidCmdPoolBytes];
};
struct ParityJobPool {
  std::uint8_t bytes[kParityJobPoolBytes];
};

#define DRAVO_DEFINE_GLOBAL(type, name, extent) DRAVO_DEVICE type name extent;
DRAVO_GPU_IF_GLOBALS(DRAVO_DEFINE_GLOBAL)
DRAVO_GPU_QUEUE_GLOBALS(DRAVO_DEFINE_GLOBAL)
#undef DRAVO_DEFINE_GLOBAL
DRAVO_DEVICE ControlPageModuleLog control_page_module_log;

namespace {

DRAVO_DEVICE bool must_leave(IPCPage* page) {
  if (int fault = dv_injected_fault()) {
    dv_atomic_cas<DvScope::System>(&page->gpu_error, 0, fault);
    return true;
  }
  return dv_load_volatile(&page->wanted_version) != dv_load_volatile(&page->running_version) ||
         dv_load_volatile(&page->gpu_halted) != 0 || dv_load_volatile(&page->gpu_error) != 0;
}

// Clears the heartbeats of this block's warps until the kernels must leave.
DRAVO_DEVICE void serve(std::int32_t* heartbeats, unsigned warps_per_block) {
  IPCPage* page = dv_ptr<IPCPage>(control_page_module_log.page);
  DvBackoff backoff;
  while (!must_leave(page)) {
    DV_FOR_EACH_WARP(w) {
      DV_FOR_EACH_LANE(l) {
        if (l == 0)
          dv_atomic_exch<DvScope::System>(&heartbeats[dv_block_idx() * warps_per_block + w], 0);
      }
    }
    backoff.pause();
  }
}

DRAVO_DEVICE bool first_thread() { return dv_block_idx() == 0; }

}  // namespace

DRAVO_GLOBAL void gpu_init_tables() {
  if (first_thread()) dv_atomic_add(&control_page_module_log.init_tables_runs, 1u);
}

DRAVO_GLOBAL void gpu_attach_ipc(IPCPage* page, std::uint32_t cpu_queues) {
  if (!first_thread()) return;
  control_page_module_log.page = reinterpret_cast<std::uint64_t>(page);
  control_page_module_log.cpu_queues = cpu_queues;
  dv_atomic_add(&control_page_module_log.attach_runs, 1u);
}

DRAVO_GLOBAL void gpu_config_queues(std::uint32_t queues_per_drive, std::uint32_t primary_blocks) {
  control_page_module_log.queues_per_drive = queues_per_drive;
  control_page_module_log.primary_blocks = primary_blocks;
}

DRAVO_GLOBAL void gpu_prepare_run() {
  if (first_thread()) dv_atomic_add(&control_page_module_log.prepare_runs, 1u);
}

DRAVO_GLOBAL void read_ptr(std::uint32_t* from, std::uint32_t* to) { *dv_ptr(to) = *dv_ptr(from); }

DRAVO_GLOBAL void set_dbl(std::uint32_t* doorbell, std::uint32_t value) {
  dv_mmio_write32(reinterpret_cast<std::uint64_t>(doorbell), value);
}

DRAVO_GLOBAL void gpu_nvme_main(std::uint32_t) {
  dv_atomic_add(&control_page_module_log.primary_runs, 1u);
  serve(dv_ptr<IPCPage>(control_page_module_log.page)->primary_heartbeats, 12);
}

DRAVO_GLOBAL void gpu_k2(std::uint32_t) {
  dv_atomic_add(&control_page_module_log.secondary_runs, 1u);
  serve(dv_ptr<IPCPage>(control_page_module_log.page)->secondary_heartbeats, 32);
}

DV_MODULE(control_page_module, {});
DV_KERNEL(control_page_module, gpu_init_tables);
DV_KERNEL(control_page_module, gpu_attach_ipc);
DV_KERNEL(control_page_module, gpu_config_queues);
DV_KERNEL(control_page_module, gpu_prepare_run);
DV_KERNEL(control_page_module, read_ptr);
DV_KERNEL(control_page_module, set_dbl);
DV_KERNEL(control_page_module, gpu_nvme_main);
DV_KERNEL(control_page_module, gpu_k2);
#define DRAVO_REGISTER_GLOBAL(type, name, extent) DV_GLOBAL(control_page_module, name);
DRAVO_GPU_IF_GLOBALS(DRAVO_REGISTER_GLOBAL)
DRAVO_GPU_QUEUE_GLOBALS(DRAVO_REGISTER_GLOBAL)
#undef DRAVO_REGISTER_GLOBAL
DV_GLOBAL(control_page_module, control_page_module_log);
