// A module that uses every facility of the device model, so that one source proves the header
// both ways: nvcc compiles it for the GPU, and g++ compiles it for the emulated GPU, where the
// device-model tests run it.
#include "server/gpu/tests/device_model_probe.h"

DRAVO_DEVICE std::uint32_t probe_table[kProbeTableWords];

DRAVO_GLOBAL void probe_indices(ProbeRecord* record, std::uint64_t doorbell) {
  ProbeRecord* r = dv_ptr(record);
  auto* shared = dv_dynamic_shared<std::uint32_t>();
  DV_FOR_EACH_THREAD(t) {
    const std::uint32_t index = dv_block_idx() * dv_block_dim() + t;
    shared[t] = index;
    dv_atomic_add<DvScope::System>(&r->thread_sum, shared[t]);
    dv_atomic_exch(&probe_table[index % kProbeTableWords], index);  // blocks share the words
  }
  DV_FOR_EACH_WARP(w) {
    DV_FOR_EACH_LANE(l) {
      if (l == 0) dv_atomic_add<DvScope::System>(&r->warp_sum, w + 1);
      dv_atomic_or<DvScope::System>(&r->lanes, std::uint32_t{1} << l);
    }
  }
  DV_FOR_EACH_THREAD(t) {
    if (t != 0) continue;
    dv_atomic_cas<DvScope::System>(&r->first_block, ~std::uint64_t{0},
                                   std::uint64_t{dv_block_idx()});
    dv_atomic_exch(&r->grid, dv_grid_dim());
    dv_atomic_and<DvScope::System>(&r->lanes, ~std::uint32_t{0});
    dv_fence_block();
    dv_fence_device();
    dv_fence_system();
    dv_mmio_write32(doorbell, kProbeDoorbellValue);
  }
}

DRAVO_GLOBAL void probe_poll(ProbeRecord* record) {
  ProbeRecord* r = dv_ptr(record);
  DV_FOR_EACH_THREAD(t) {
    if (t != 0) continue;
    DvBackoff backoff;
    while (dv_load_volatile(&r->stop) == 0) {
      dv_atomic_add<DvScope::System>(&r->polls, 1u);
      backoff.pause();
    }
    backoff.reset();
    r->fault = dv_injected_fault();
  }
}

DV_MODULE(device_model_probe, {});
DV_KERNEL(device_model_probe, probe_indices);
DV_KERNEL(device_model_probe, probe_poll);
DV_GLOBAL(device_model_probe, probe_table);
