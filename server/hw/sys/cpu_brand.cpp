/*
 * Joins three CPUID leaves of 16 bytes each; the 49th byte stays zero, so a full 48-character
 * brand is still terminated.
 */
#include "server/hw/sys/cpu_brand.h"

#include <cstring>

#include "platform/cpu.h"

std::string cpu_brand_string() {
  char brand[49] = {};
  for (int leaf = 0; leaf < 3; ++leaf) {
    int regs[4] = {};
    plat::__cpuid(regs, static_cast<int>(0x80000002u + leaf));
    std::memcpy(brand + 16 * leaf, regs, sizeof regs);
  }
  return brand;
}

bool is_intel_xeon() { return cpu_brand_string().find("Xeon(R)") != std::string::npos; }
