// Sleep: the host's sleep, held to at most DRAVO_SIM_LONGEST_SLEEP_MS when
// that is set, so that the tests' machines do not make a whole server process
// pay its fixed waits, as the in-process tests shorten them by their clocks.
#include "platform/win32_sleep.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace plat {

void Sleep(DWORD milliseconds) {
  DWORD wait = milliseconds;
  if (const char* longest = std::getenv("DRAVO_SIM_LONGEST_SLEEP_MS"); longest && *longest) {
    char* end = nullptr;
    const unsigned long limit = std::strtoul(longest, &end, 10);
    if (*end == '\0' && limit < wait) wait = static_cast<DWORD>(limit);
  }
  if (wait == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

}  // namespace plat
