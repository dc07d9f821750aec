#include "server/drive/sed_unlock.h"

// Interface first; the Opal session driver follows.
int sed_discovery0_probe(const DravoHandlePtr&, std::int32_t, bool* locked) {
  *locked = false;
  return -13;
}

int sed_unlock_global_range(const DravoHandlePtr&, std::int32_t, const std::string&) { return -13; }
