// The GPU's fixed facts, from the `gpu:` section of the machine file:
//
//   gpu:
//     pci: "0000:65:00.0"                 # domain:bus:device.function
//     uuid: "GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18"
//     sm_count: 8
//     compute_capability: "8.6"
//     shared_memory_per_block: 49152      # bytes, without opt-in
//     shared_memory_per_block_optin: 101376
//     stack_size: 1024                    # bytes per thread at start
//     driver_version: 12040               # 1000 * major + 10 * minor
//     clocks: {sm_mhz: 1695, sm_min_mhz: 210, sm_max_mhz: 2100, thermal_limit_mhz: 0}
//     driver_model: TCC                   # WDDM, TCC or MCDM
//     os_supports_mcdm: false
//
// Without a `gpu:` section the machine has no GPU. thermal_limit_mhz 0 means no throttling;
// otherwise the SM clock never exceeds it, locked or not.
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstddef>
#include <string>

#include "platform/nvml.h"

namespace sim {

struct GpuFacts {
  bool present = false;
  unsigned pci_domain = 0;
  unsigned pci_bus = 0;
  unsigned pci_device = 0;
  unsigned pci_function = 0;
  std::array<unsigned char, 16> uuid{};
  std::string uuid_text;  // "GPU-" and the bytes as lower-case 8-4-4-4-12 groups
  int sm_count = 0;
  int cc_major = 0;
  int cc_minor = 0;
  int shared_memory_per_block = 0;
  int shared_memory_per_block_optin = 0;
  std::size_t stack_size = 0;
  int driver_version = 0;
  unsigned sm_clock_mhz = 0;      // while no clocks are locked
  unsigned sm_clock_min_mhz = 0;  // the range locked clocks may take
  unsigned sm_clock_max_mhz = 0;
  unsigned thermal_limit_mhz = 0;
  plat::nvmlDriverModel_t driver_model = plat::NVML_DRIVER_WDDM;
  bool os_supports_mcdm = false;
};

// 0, or -EINVAL with `error` naming the key that is missing or malformed and,
// for a node read from a file, its line ("line <n>: gpu.<key> ..."). An
// undefined node gives a machine without a GPU.
int parse_gpu_facts(const YAML::Node& section, GpuFacts& facts, std::string& error);

}  // namespace sim
