// The folder that holds the simulated machine's state (drive images, driver and
// service state, the control socket), shared by every process on the machine:
// DRAVO_SIM_ROOT, else ~/.dravo-sim (/tmp/dravo-sim without a home folder).
#pragma once

#include <filesystem>

namespace sim {

std::filesystem::path root_dir();

}  // namespace sim
