// The `icreate` verb: physical drives, drive groups and virtual drives created by asking the
// operator at the terminal instead of taking arguments. Results are result lines only.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddICreateCommand(cli::Command& root);

// The pre-run of every noun: the answers come from the terminal, so a word is refused.
MaybeError RefuseArguments(cli::Command& cmd, const cli::Args& args);

std::unique_ptr<cli::Command> ICreatePhysicalDriveCommand();
std::unique_ptr<cli::Command> ICreateDriveGroupCommand();
std::unique_ptr<cli::Command> ICreateVirtualDriveCommand();

}  // namespace dravoctl::subcmd
