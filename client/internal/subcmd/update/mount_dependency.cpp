// `update mount_dependency`
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/update/fstab_reader.h"
#include "client/internal/subcmd/update/mount_dropins.h"
#include "client/internal/subcmd/update/update.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/linux_devices.h"
#include "client/pkg/common/linux_program.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// What one run did, for both output forms. DependedMountPoints holds the mount points asked for,
// those whose write failed included; failed_writes tells them apart.
struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
  std::map<std::string, Error> failed_writes;  // not written to JSON
};

ordered_json NullWhenEmpty(const std::vector<std::string>& list) {
  // An empty list becomes JSON null, not [].
  return list.empty() ? ordered_json(nullptr) : ordered_json(list);
}

void to_json(ordered_json& j, const UpdateMountDependencyResult& r) {
  j = ordered_json{{"DependedMountPoints", NullWhenEmpty(r.DependedMountPoints)},
                   {"RemovedDependencies", NullWhenEmpty(r.RemovedDependencies)}};
}

struct MountDependencyOptions {
  std::vector<std::string> depended;
};

// The device's kernel name, through a stripe-cache device to its backing device.
std::string BackingName(const std::string& name) {
  return name.starts_with("dm") ? common::GetStripecacheBackendDev(name) : name;
}

// Gathers in the options what Run works on: the mount points whose device resolves to a kernel
// name starting with "tvd", in table order. It changes nothing on the system, so a bad argument or
// an unreadable table ends the command before a drop-in is touched.
MaybeError PreRun(MountDependencyOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const Result<std::vector<update::FstabEntry>> table = update::ReadFstab("/etc/fstab");
  if (!table.ok()) return dvoutput::OutputFailure(cmd, *table.error);
  // Starts afresh, so that filling the same options again does not double the entries.
  o.depended.clear();
  for (const update::FstabEntry& entry : table.value) {
    const Result<std::string> name = common::GetFSTABDevName(entry.device);
    // An entry whose device cannot be resolved is passed over and does not fail the command.
    if (name.ok() && BackingName(name.value).starts_with("tvd")) o.depended.push_back(entry.mount_point);
  }
  return std::nullopt;
}

void PrintUpdateMountDependency(cli::Command& cmd, const UpdateMountDependencyResult& r) {
  for (const std::string& m : r.DependedMountPoints) {
    // Each mount point gets its own result line: its write error when the map has one, success
    // otherwise.
    const auto failed = r.failed_writes.find(m);
    dvoutput::PrintCommandResult(cmd, failed == r.failed_writes.end() ? MaybeError() : failed->second,
                                 "Added mount point: " + m);
  }
  for (const std::string& m : r.RemovedDependencies)
    dvoutput::PrintCommandResult(cmd, std::nullopt, "Removed mount point: " + m);
}

MaybeError ReloadSystemd() {
  const Result<common::ProgramOutput> reload = common::RunProgram({"systemctl", "daemon-reload"});
  if (!reload.ok()) return reload.error;
  // The program starting is not enough: a non-zero exit code is turned into an error as well.
  if (reload.value.exit_code != 0)
    return Error::Plain("exit status " + std::to_string(reload.value.exit_code));
  return std::nullopt;
}

// Stale drop-ins go first, then the wanted ones are written, so the removal cannot take away a
// file this run has just made. The reload comes last because systemd reads changed unit files only
// then. A reload error wins over write errors; among those, the map's order picks the first, so
// with failures for /b and /a the command returns the one for /a.
MaybeError Run(const MountDependencyOptions& o, cli::Command& cmd) {
  UpdateMountDependencyResult result;
  result.DependedMountPoints = o.depended;
  result.RemovedDependencies = update::RemoveStaleDropIns(o.depended);
  result.failed_writes = update::WriteDropIns(o.depended);
  MaybeError error = ReloadSystemd();
  // A drop-in that could not be written fails the command too, after the reload of the rest.
  if (!error && !result.failed_writes.empty()) error = result.failed_writes.begin()->second;
  dvoutput::OutputCommandResult(cmd, error, result, PrintUpdateMountDependency);
  return error;
}

common::Completion Complete(const cli::Args&, const std::string&) {
  return {{""}, common::kCompNoSpace};
}

}  // namespace

std::unique_ptr<cli::Command> UpdateMountDependencyCommand() {
  // Shared, because the hooks run after this function has returned: PreRun fills the list and Run
  // reads it.
  auto options = std::make_shared<MountDependencyOptions>();
  auto cmd = NounCommand("mount_dependency", "", "Update mount dependency systemd config files", "");
  cmd->aliases.clear();
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
