// The verb around the one consistency_check noun of set, start and stop.
#pragma once

#include <memory>
#include <string>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

// The verb with the checked pre-run; its long help is the short help with a final ".".
std::unique_ptr<cli::Command> CCVerb(const std::string& name, const std::string& short_help,
                                     const std::string& example,
                                     std::unique_ptr<cli::Command> noun);

}  // namespace dravoctl::subcmd
