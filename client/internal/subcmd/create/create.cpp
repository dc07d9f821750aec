/*
 * Adds the create verb to the root, with the nouns for physical drives, drive groups and virtual
 * drives below it. CommonCheck is set once here, on the verb, rather than in the functions that
 * build the nouns. The nouns are attached before create is moved into the root, since the pointer
 * is empty after that.
 */
#include "client/internal/subcmd/create/create.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Create a physical drive from an NVMe qualified name
  dravoctl create pd nqn.2014-08.org.nvmexpress:uuid:a7a7b5cc-3b32-4e1c-8b6f-0fe1a1f4a001

  # Create a RAID0 drive group from PD0 and PD1
  dravoctl create dg RAID0 0 1

  # Create a 10G virtual drive from DG0
  dravoctl create vd 0 10G)";

}  // namespace

void AddCreateCommand(cli::Command& root) {
  auto create = std::make_unique<cli::Command>("create");
  create->aliases = {"c", "cre", "crt"};
  create->short_help = "Create a RAID component";
  create->long_help = "Create a RAID component.";
  create->example = kExample;
  create->persistent_pre_run = dvutils::CommonCheck;
  create->AddCommand(CreatePhysicalDriveCommand());
  create->AddCommand(CreateDriveGroupCommand());
  create->AddCommand(CreateVirtualDriveCommand());
  root.AddCommand(std::move(create));
}

}  // namespace dravoctl::subcmd
