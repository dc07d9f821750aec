// dravo-sim: drives the simulated machine that a running dravo_server uses.
#include <cstdio>
#include <cstring>

#include "platform/sim/sim_root.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "root") == 0) {
    std::printf("%s\n", sim::root_dir().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: dravo-sim root\n");
  return 2;
}
