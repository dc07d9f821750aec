#include "server/base/bugcheck.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

void bugcheck_failed(std::string_view place, int line) {
  spdlog::error("BUGCHECK FAILED: {} : {}", place, line);
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  // Other threads still run: end at once rather than run static destructors
  // under them.
  std::_Exit(999);
}
