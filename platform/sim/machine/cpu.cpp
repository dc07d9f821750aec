/*
 * Answers CPUID with the configured processor brand for the three brand leaves, the highest
 * extended leaf for 0x80000000, and zeros otherwise.
 */
#include "platform/cpu.h"

#include <cstring>
#include <string>

#include "platform/sim/machine/machine.h"

namespace plat {

void __cpuid(int regs[4], int leaf) {
  std::memset(regs, 0, 4 * sizeof(int));
  const auto l = static_cast<unsigned>(leaf);
  if (l == 0x80000000u) {
    regs[0] = static_cast<int>(0x80000004u);
  } else if (l >= 0x80000002u && l <= 0x80000004u) {
    std::string brand = sim::Machine::get().config().system.cpu_brand;
    // Pads or cuts to the 48 bytes the three leaves carry; leaf 0x80000003 returns bytes 16 to 31.
    brand.resize(48, '\0');
    std::memcpy(regs, brand.data() + 16 * (l - 0x80000002u), 16);
  }
}

}  // namespace plat
