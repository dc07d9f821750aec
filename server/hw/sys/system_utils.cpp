#include "server/hw/sys/system_utils.h"

#include <chrono>
#include <thread>

bool is_win32_device_path(const std::string& path) { return path.rfind("\\\\?\\", 0) == 0; }

void sleep_seconds(unsigned seconds) { sleep_milliseconds(seconds * 1000); }

void sleep_milliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
