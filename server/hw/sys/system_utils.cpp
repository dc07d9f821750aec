/*
 * Reads the processor's brand text through CPUID for the Xeon test, and offers small path and
 * sleep helpers.
 */
#include "server/hw/sys/system_utils.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/cpu.h"

bool is_win32_device_path(const std::string& path) { return path.rfind("\\\\?\\", 0) == 0; }

void sleep_seconds(unsigned seconds) { sleep_milliseconds(seconds * 1000); }

void sleep_milliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string get_cpu_brand_string() {
  // Three leaves of 16 bytes fill 48; the last byte stays zero and ends even a full-length text.
  char brand[49] = {};
  for (int leaf = 0; leaf < 3; ++leaf) {
    int regs[4] = {};
    plat::__cpuid(regs, static_cast<int>(0x80000002u + leaf));
    std::memcpy(brand + 16 * leaf, regs, sizeof regs);
  }
  return brand;
}

bool is_intel_xeon() { return get_cpu_brand_string().find("Xeon(R)") != std::string::npos; }
