#include "platform/sim/machine_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

YAML::Node load_machine_file() {
  const char* file = std::getenv("DRAVO_SIM_MACHINE");
  try {
    if (file && *file) return YAML::LoadFile(file);
    return YAML::Load(std::string(default_machine_text()));
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "simulated machine: cannot load machine file %s: %s\n",
                 file && *file ? file : "(built-in)", e.what());
    std::exit(70);
  }
}

}  // namespace

const YAML::Node& machine_file() {
  static const YAML::Node node = load_machine_file();
  return node;
}

}  // namespace sim
