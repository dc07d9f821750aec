// The `update` verb: `update mount_dependency` binds the mounts of virtual drives listed in
// /etc/fstab to dravo.service through systemd drop-in files.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddUpdateCommand(cli::Command& root);

std::unique_ptr<cli::Command> UpdateMountDependencyCommand();

}  // namespace dravoctl::subcmd
