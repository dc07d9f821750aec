// The `describe` verb and its nouns: one drive group, virtual drive or physical drive (the
// server's, or the local md group's for ids above the server's), the LED or SED settings
// and the consistency-check state, each as a page of label lines or as JSON.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddDescribeCommand(cli::Command& root);

std::unique_ptr<cli::Command> DescribeDriveGroupCommand();
std::unique_ptr<cli::Command> DescribeVirtualDriveCommand();
std::unique_ptr<cli::Command> DescribePhysicalDriveCommand();
std::unique_ptr<cli::Command> DescribeConfigCommand();
std::unique_ptr<cli::Command> DescribeConsistencyCheckCommand();

}  // namespace dravoctl::subcmd
