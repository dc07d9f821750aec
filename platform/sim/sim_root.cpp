/*
 * Reads the environment on each call, so a changed variable takes effect at once; an empty one
 * counts as unset.
 */
#include "platform/sim/sim_root.h"

#include <cstdlib>

namespace sim {

std::filesystem::path root_dir() {
  if (const char* root = std::getenv("DRAVO_SIM_ROOT"); root && *root) return root;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".dravo-sim";
  return "/tmp/dravo-sim";
}

}  // namespace sim
