// `restore config [--auto]`
#include <cstdio>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/restore/conf_file.h"
#include "client/internal/subcmd/restore/config_choice.h"
#include "client/internal/subcmd/restore/config_scan.h"
#include "client/internal/subcmd/restore/restore.h"
#include "client/internal/windowslib/driver_binding.h"
#include "client/internal/windowslib/named_mutex.h"
#include "client/internal/windowslib/physical_drives.h"
#include "client/internal/windowslib/service_state.h"
#include "client/pkg/common/arg_checks.h"
#include "proto/server_instance_mutex.h"

namespace dravoctl::subcmd {

namespace {

using restore::DevInfo;
using restore::DravoConfigInfo;

// Fixed: the server's own place for it, whatever the environment says.
constexpr char kDravoConfPath[] = R"(C:\Program Files\Ostrevo\conf\dravo.conf)";
constexpr char kDravoControllerDriver[] = "Dravo NVMe Controller";
constexpr char16_t kDravoServiceName[] = u"DravoServer";

// PreRun fills disks and instance for Run; the flag sets automatic. The hooks own the record, so
// what PreRun stores outlives its return.
struct RestoreOptions {
  bool automatic = false;
  std::vector<DevInfo> disks;
  // The server's instance mutex, held from the check until the process ends right after the
  // write: a server started while the operator chooses refuses to run (183).
  std::unique_ptr<windowslib::OwnedHandle> instance;
};

MaybeError PreRun(RestoreOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::PrintSyntaxError(cmd, "{}", m);
  // Not only a server answering on --daemon-port: one on another port, still starting or hung
  // would have its controllers moved under live I/O.
  o.instance = windowslib::TakeNamedMutex(dvapi::ServerInstanceMutexName);
  // The mutex is taken before the two checks, so no server can slip in between them and the scan.
  // The tests stop at the first hit: without the mutex, neither the port nor the service is asked.
  if (!o.instance || dvutils::CheckDravoServer() ||
      !windowslib::ServiceStopped(kDravoServiceName)) {
    // A refusal gives the mutex back at once; kept in the record, it would go on blocking a server
    // start. On a null pointer this does nothing.
    o.instance.reset();
    return dvoutput::PrintGeneralError(
        cmd,
        "Please stop the dravo service before restoring the config, and restart the dravo "
        "service after restored the config.");
  }
  // Drives held by the controller driver are released before the enumeration, so that they can
  // appear in it as physical drives. This must stay below the server check, since it would pull
  // them from under a running server.
  windowslib::FindAndUnbindDriver(kDravoControllerDriver);
  const Result<std::vector<std::string>> disks = windowslib::EnumPhysicalDrives();
  if (!disks.ok()) return dvoutput::PrintGeneralError(cmd, "Failed to enumerate devices");
  // Emptied first, so a repeated pre-run does not list a disk twice.
  o.disks.clear();
  for (const std::string& disk : disks.value) o.disks.push_back({0, disk});
  return std::nullopt;
}

// One text serves both the list and the automatic choice, so the operator can match the two.
std::string EntryText(const DravoConfigInfo& c) {
  return fmt::format("Device {}, UUID {}, Epoch {}, Time {}", c.Devpath, c.Uuid,
                     c.Config.config_epoch(), restore::TimeToString(c.Timestamp));
}

void ListCopies(const std::vector<DravoConfigInfo>& copies) {
  std::printf("Found the following configs:\n");
  // The printed index is the position in copies, which RunChosen uses directly as its subscript,
  // so the order must not change in between.
  for (size_t i = 0; i < copies.size(); ++i)
    std::printf("%zu: %s\n", i, EntryText(copies[i]).c_str());
}

MaybeError Restore(cli::Command& cmd, const std::string& bytes) {
  if (const MaybeError e = restore::ReplaceConfFile(kDravoConfPath, bytes))
    return dvoutput::PrintGeneralError(cmd, "Failed to export dravo config, err = {}", e->message());
  dvoutput::PrintCommandResult(cmd, std::nullopt, "dravo.conf");
  return std::nullopt;
}

// The chosen record serialised anew: fields this schema does not know are carried over.
Result<std::string> Marshal(const dvapi::DravoConfig& chosen) {
  std::string bytes;
  if (!chosen.SerializeToString(&bytes)) return Error::Plain("serialization failed");
  return bytes;
}

// The prompt ends without a newline, so a buffered stdout could hold it back while the read
// already waits; hence the flush.
std::string Prompt(const char* text, std::FILE* in) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  return restore::ReadAnswerWord(in);
}

// Restores the chosen copy with its epoch as it is, unlike RunChosen, and asks nothing. Without a
// choice it stops before anything is written.
MaybeError RunAuto(cli::Command& cmd, const std::vector<DravoConfigInfo>& copies) {
  const std::optional<size_t> choice = restore::AutoChoice(copies);
  if (!choice)
    return dvoutput::PrintGeneralError(cmd, "Configs of several systems found; run without --auto");
  const size_t i = *choice;
  std::printf("Automatically selected %zu: %s\n", i, EntryText(copies[i]).c_str());
  const Result<std::string> bytes = Marshal(copies[i].Config);
  if (!bytes.ok())
    return dvoutput::PrintGeneralError(cmd, "Failed to marshal dravo config, err = {}",
                                       bytes.error->message());
  std::printf("Restore to %s\n", kDravoConfPath);
  std::fflush(stdout);
  return Restore(cmd, bytes.value);
}

MaybeError RunChosen(cli::Command& cmd, const std::vector<DravoConfigInfo>& copies) {
  // copies must not be empty, or size() - 1 would wrap around; Run returns before that. Three
  // copies give "(0-2)".
  const std::string question =
      fmt::format("Please select one config to restore (0-{}): ", copies.size() - 1);
  const restore::Selection chosen = restore::ParseSelection(Prompt(question.c_str(), stdin));
  // With three copies 2 is the last index taken; 3, -1 and text that does not parse end here.
  if (!chosen.parsed || chosen.value < 0 || size_t(chosen.value) >= copies.size())
    return dvoutput::PrintGeneralError(cmd, "Invalid selection: {}", chosen.value);
  const size_t i = size_t(chosen.value);
  // May return the chosen copy with a raised epoch: epoch 5 beside a copy of the same system at 9
  // comes back above 9. Comparing the epochs is how the notice below knows of it.
  const dvapi::DravoConfig record = restore::RecordToRestore(copies, i);
  if (record.config_epoch() != copies[i].Config.config_epoch())
    std::printf("A newer copy of the same system exists; %zu is restored with epoch %llu, above every copy's, "
                "so that the server starts from it\n",
                i, static_cast<unsigned long long>(record.config_epoch()));
  // Serialised before the confirmation, so a failure shows up before the operator agrees and the
  // write follows the answer directly.
  const Result<std::string> bytes = Marshal(record);
  if (!bytes.ok())
    return dvoutput::PrintGeneralError(cmd, "Failed to marshal dravo config, err = {}",
                                       bytes.error->message());
  std::string answer = Prompt((std::string("Restore to ") + kDravoConfPath + " (y/N)?: ").c_str(), stdin);
  // An empty answer means no. Only a single y or Y writes; "yes" falls through to the unknown
  // answer and changes nothing.
  if (answer.empty()) answer = "N";
  if (answer == "y" || answer == "Y") return Restore(cmd, bytes.value);
  if (answer == "n" || answer == "N") return dvoutput::PrintOperationCanceled(cmd, "operation canceled");
  return dvoutput::PrintGeneralError(cmd, "Unknown answer: {}", answer);
}

MaybeError Run(const RestoreOptions& o, cli::Command& cmd) {
  const std::vector<DravoConfigInfo> copies = restore::ScanConfigCopies(o.disks);
  // Finding nothing is not an error: the command ends normally and the present file stays as it
  // is.
  if (copies.empty()) {
    std::printf("No dravo.conf found\n");
    return std::nullopt;
  }
  ListCopies(copies);
  return o.automatic ? RunAuto(cmd, copies) : RunChosen(cmd, copies);
}

}  // namespace

std::unique_ptr<cli::Command> RestoreConfigCommand() {
  auto options = std::make_shared<RestoreOptions>();
  auto cmd = NounCommand("config", "conf", "Restore config file",
                         "  # Scan all NVMe and SCSI drvices and restore latest dravo config\n"
                         "    dravoctl restore config");
  cmd->long_help = cmd->short_help;
  cmd->Flags().Bool(&options->automatic, "auto", 'a', false,
                    "Automatically selects the latest config");
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
