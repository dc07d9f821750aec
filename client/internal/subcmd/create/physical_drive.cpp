// `create physical_drive <nqn or devpath>...`
#include <sys/stat.h>

#include "client/internal/dvapi/connection.h"
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/create/create.h"
#include "client/internal/subcmd/create/progress_dots.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/utf8_text.h"
#include "client/pkg/common/host_paths.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/size_text.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

constexpr std::uint64_t kMinRestrictedSize = 104'857'600;  // 100 MiB
// Ids in a /dev/nvme range run from 0 to 127.
constexpr std::uint32_t kMaxNvmePathId = 127;
// An argument must begin with one of these. The last is a raw string, so its backslashes stand for
// themselves.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                                  R"(\\?\scsi#disk&ven_nvme)"};

constexpr char kExample[] = R"(  # Create a physical drive by its NVMe qualified name
  dravoctl create pd nqn.2014-08.org.nvmexpress:uuid:a7a7b5cc-3b32-4e1c-8b6f-0fe1a1f4a001

  # Create a physical drive by its disk device path
  dravoctl create pd "\\?\scsi#disk&ven_nvme&prod_example#5&2b3c4d5e&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"

  # Create two physical drives at once
  dravoctl create pd /dev/nvme0 /dev/nvme1)";

// Run fills this by position from the reply, so the order of the fields matters: RequestedDevice
// and Guid are both strings, and swapping them would still compile.
struct PdCreateResultRecord {
  std::string RequestedDevice;
  std::string Guid;  // not written to JSON
  std::int32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::int32_t PdId = 0;
};

void to_json(ordered_json& j, const PdCreateResultRecord& r) {
  j = ordered_json{{"RequestedDevice", r.RequestedDevice},
                   {"ErrorCode", r.ErrorCode},
                   {"ErrorMessage", r.ErrorMessage},
                   {"PdId", r.PdId}};
}

// size holds the text of the flag; PreRun turns it into restricted_size, and the arguments into
// devices. Run reads only the parsed forms.
struct PdCreateOptions {
  bool dblfwd = false;
  bool quiet = false;
  std::string size;
  std::uint64_t restricted_size = 0;
  std::vector<std::string> devices;
};

// The literal path under the root prefix: an argument is never a pattern, so "/dev/nvme*"
// cannot stand for whichever drive happens to match.
bool DeviceExists(const std::string& device) {
  if (device.find_first_of("*?[") != std::string::npos) return false;
  struct stat st{};
  return ::stat(common::LinuxPath(device).c_str(), &st) == 0;
}

// Refuses the whole command on the first bad argument, before anything is sent, so one missing
// device path means that no drive is created.
MaybeError PreRun(PdCreateOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  if (const std::string m = common::CheckValidPrefix(kDevicePrefixes, args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  for (const std::string& arg : args)
    if (const std::string m = common::CheckUtf8("Device", arg); !m.empty())
      return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.restricted_size = 0;
  // changed() tells a flag left out from one given as empty text. Left out, restricted_size stays
  // 0; given, the size must parse and reach 104857600, so 104857599 is refused.
  if (cmd.Flags().Lookup("size")->changed()) {
    const Result<std::uint64_t> size = common::ParseSize(o.size);
    if (!size.ok() || size.value < kMinRestrictedSize)
      return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("Size is not valid"));
    o.restricted_size = size.value;
  }
  // o is the shared options object, so devices is emptied before the loop appends to it.
  o.devices.clear();
  for (const std::string& arg : args) {
    // Only the /dev/nvme prefix is handed over for ranges. One argument may yield several devices,
    // and each is checked and added by itself.
    const Result<std::vector<std::string>> expanded =
        common::ExpandRangeArg({"/dev/nvme"}, arg, 0, kMaxNvmePathId);
    if (!expanded.ok())
      return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", expanded.error->message()));
    for (const std::string& device : expanded.value) {
      // Names that begin with nqn., uuid. or the SCSI prefix are not Linux paths, so no file is
      // looked up for them.
      const bool is_linux_device = device.starts_with("/dev/nvme") || device.starts_with("/dev/sd");
      if (is_linux_device && !DeviceExists(device))
        return dvoutput::OutputFailure(cmd,
                                       dvoutput::GeneralError("Device does not exist: {}", device));
      o.devices.push_back(device);
    }
  }
  return std::nullopt;
}

void PrintPhysicalDriveCreateResult(cli::Command& cmd,
                                    const std::vector<PdCreateResultRecord>& records) {
  for (const PdCreateResultRecord& r : records) {
    // A failed device gets its own error line and the loop goes on, so the drives that were
    // created are still listed.
    if (r.ErrorCode != 0) {
      dvoutput::PrintCommandResult(cmd, Error::Status(std::uint32_t(r.ErrorCode), r.ErrorMessage),
                                   r.RequestedDevice);
      continue;
    }
    // The guid is shown once if the device was asked for by it, as in "PD3 (G)"; for a device path
    // with guid G the line reads "PD3 (/dev/nvme0: G)".
    const std::string device =
        r.Guid == r.RequestedDevice ? r.Guid : r.RequestedDevice + ": " + r.Guid;
    dvoutput::PrintCommandResult(cmd, std::nullopt,
                                 "PD" + std::to_string(r.PdId) + " (" + device + ")");
  }
}

MaybeError Run(const PdCreateOptions& o, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  const api::Deadline deadline = api::CallDeadline();
  ProgressDots dots(o.quiet);
  dvapi::PhysicalDriveCreateRequest request;
  for (const std::string& device : o.devices) request.add_nvme_devs(device);
  request.set_door_bell_forward(o.dblfwd);
  request.set_restricted_size(o.restricted_size);
  dvapi::PhysicalDriveCreateReply reply;
  const grpc::Status status =
      client.value->PhysicalDriveCreate(api::CallContext(deadline).get(), request, &reply);
  dots.Stop();
  // This is the failure of the call as a whole; a single drive that failed comes in the reply with
  // its own code.
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  std::vector<PdCreateResultRecord> records;
  MaybeError err;
  for (const dvapi::PhysicalDriveCreateResult& pd : reply.pds()) {
    records.push_back({pd.reqname(), pd.guid(), pd.code(), pd.error_message(), pd.pd_id()});
    // One failed drive is enough to set err: codes 0, 5 and 0 give three records and one partial
    // error. A later success leaves err as it is.
    if (pd.code() != 0) err = dvoutput::CommandPartialError("Failed to create some PD(s)");
  }
  // Records and err go out together, and err is returned as well, so the command reports failure
  // even if some drives were created.
  dvoutput::OutputCommandResult(cmd, err, records, PrintPhysicalDriveCreateResult);
  return err;
}

common::Completion Complete(const cli::Args& args, const std::string& typed) {
  const std::vector<std::string> left = common::RemoveExistArgs(api::GetAvailableNVMes(), args);
  return {common::GetAllMatchedPrefix(left, typed),
          left.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp};
}

}  // namespace

std::unique_ptr<cli::Command> CreatePhysicalDriveCommand() {
  auto options = std::make_shared<PdCreateOptions>();
  auto cmd =
      NounCommand("physical_drive <nqn or devpath>...", "pd", "Create a physical drive", kExample);
  cli::FlagSet& flags = cmd->Flags();
  flags.Bool(&options->dblfwd, "dblfwd", 'f', false, "Door Bell Forwarding");
  flags.Bool(&options->quiet, "quiet", 'q', false, "Disable printing of dots");
  // PreRun looks this flag up by the name "size", so both must change together.
  flags.String(&options->size, "size", 's', "", "specify restricted size for pd").hidden = true;
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
