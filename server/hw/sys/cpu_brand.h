// The processor's brand string, from CPUID leaves 0x80000002 to 0x80000004.
#pragma once

#include <string>

// At most 48 characters, up to its first zero byte.
std::string cpu_brand_string();

// Whether the brand string names an Intel Xeon ("Xeon(R)").
bool is_intel_xeon();
