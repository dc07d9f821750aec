// The machine file: the YAML description the simulated machine is built from.
//
// DRAVO_SIM_MACHINE names a machine file; without it the built-in default
// machine is used. Each part of the machine reads its own top-level section:
//
//   YAML::Node gpu = sim::machine_file()["gpu"];
#pragma once

#include <string_view>

#include <yaml-cpp/yaml.h>

namespace sim {

// The machine file of this process, loaded once. A file that cannot be read or
// parsed ends the process with "<file>: line <n>: <what>": nothing can run on a
// machine that is not there.
const YAML::Node& machine_file();

// What the machine file's messages name it: DRAVO_SIM_MACHINE, or "built-in machine".
std::string_view machine_file_source();

// The text of the built-in default machine.
std::string_view default_machine_text();

}  // namespace sim
