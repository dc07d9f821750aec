/*
 * Builds the `describe` verb with its `desc` alias, hangs the five noun commands under it and
 * hands the finished subtree to the root. No server call is made here: each noun brings its own
 * argument check and run step.
 */
#include "client/internal/subcmd/describe/describe.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Show details of DG0 information
  dravoctl describe drive_group 0

  # Show details of PD0 information.
  dravoctl describe physical_drive 0

  # Show details LED config information.
  dravoctl describe config led

  # Show detail information of VD1 from DG0
  dravoctl describe virtual_drive 0 1

  # Show CC configs and status
  dravoctl describe consistency_check)";

}  // namespace

void AddDescribeCommand(cli::Command& root) {
  auto describe = std::make_unique<cli::Command>("describe");
  describe->aliases = {"desc"};
  describe->short_help = "Show details of a RAID component";
  describe->long_help = describe->short_help;
  describe->example = kExample;
  describe->persistent_pre_run = dvutils::CommonCheck;
  describe->AddCommand(DescribeDriveGroupCommand());
  describe->AddCommand(DescribeVirtualDriveCommand());
  describe->AddCommand(DescribePhysicalDriveCommand());
  describe->AddCommand(DescribeConfigCommand());
  describe->AddCommand(DescribeConsistencyCheckCommand());
  // Ownership of the whole subtree passes to the root here, so the nouns are attached first and
  // `describe` must not be used after the move.
  root.AddCommand(std::move(describe));
}

}  // namespace dravoctl::subcmd
