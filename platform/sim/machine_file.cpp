/*
 * Loads the YAML machine description at first use and keeps it for the life of the process; a YAML
 * error is printed with its source and ends the process.
 */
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
    const std::string source(machine_file_source());
    // The parser counts lines from 0, and a negative line means the error has no position.
    if (e.mark.line >= 0)
      std::fprintf(stderr, "simulated machine: %s: line %d: %s\n", source.c_str(), e.mark.line + 1,
                   e.msg.c_str());
    else
      std::fprintf(stderr, "simulated machine: %s: %s\n", source.c_str(), e.msg.c_str());
    std::exit(70);
  }
}

}  // namespace

std::string_view machine_file_source() {
  const char* file = std::getenv("DRAVO_SIM_MACHINE");
  // An empty variable counts as unset. The view points into the environment, so it must not
  // outlive a change of the variable.
  return file && *file ? file : "built-in machine";
}

const YAML::Node& machine_file() {
  static const YAML::Node node = load_machine_file();
  return node;
}

}  // namespace sim
