// Small system helpers.
#pragma once

#include <string>

// True for a text of at least four characters that begins with "\\?\".
bool is_win32_device_path(const std::string& path);

// The processor brand string: the 48 bytes of CPUID leaves 0x80000002 to
// 0x80000004, up to the first zero byte.
std::string get_cpu_brand_string();
// Whether the brand string names an Intel Xeon ("Xeon(R)").
bool is_intel_xeon();

void sleep_seconds(unsigned seconds);
void sleep_milliseconds(unsigned milliseconds);
