// `describe physical_drive <PD_ID>`: the server's drive with its S.M.A.R.T. log, or an md
// boot drive for ids above 31.
#include <map>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvutils/event_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_info.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/describe/page_lines.h"
#include "client/internal/subcmd/describe/smart_log.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/number_parse.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Ids up to 31 belong to the server and 32 and above to md boot drives. Negative ids pass the test
// in Run as well and go to the server.
constexpr std::int32_t kMaxServerPdId = 31;

// Shared by the server's drives and the md boot drives, and filled by position in Run and RunMd.
// Changing the field order means changing both initializers.
struct PhysicalDriveResult {
  std::int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string Guid, Model, Serial;
  std::uint64_t Capacity = 0;
  std::string State, Progress, Status, Devpath;
  std::map<std::string, std::string> Attrs;
  std::string Numa;
  // A list and not a map, so the entries keep the order parseSMARTLog gives them. It is empty for
  // an md drive.
  std::vector<KeyValue> SMARTLog;
};

// Three keys differ from their field names: "DevicePath", "Attributes" and "NumaNode". Capacity is
// a byte count, and an empty attribute map becomes null.
void to_json(ordered_json& j, const PhysicalDriveResult& r) {
  j = ordered_json{{"SlotId", r.SlotId},
                   {"DgId", r.DgId},
                   {"PdId", r.PdId},
                   {"GUID", r.Guid},
                   {"Model", r.Model},
                   {"Serial", r.Serial},
                   {"Capacity", r.Capacity},
                   {"State", r.State},
                   {"Progress", r.Progress},
                   {"Status", r.Status},
                   {"DevicePath", r.Devpath},
                   {"Attributes", r.Attrs.empty() ? ordered_json(nullptr) : ordered_json(r.Attrs)},
                   {"NumaNode", r.Numa},
                   {"SMARTLog", dvoutput::JsonReplyList(r.SMARTLog)}};
}

struct Options {
  std::int32_t pd_id = 0;
};

// -2147483648 to 4294967295, kept as its low 32 bits read as a signed id. Only the ids above
// the signed range wrap: a negative id wider than 32 bits would name another drive.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // 33 signed bits are the smallest width that takes in every unsigned 32-bit id, but they also
  // let through negative numbers down to -4294967296.
  Result<std::int64_t> id = common::ParseSigned(args[0], 10, 33);
  // A negative id is parsed again at 32 bits. "-3000000000" passes the first parse and fails this
  // one; without it the cast below would turn it into 1294967296, the id of some other drive.
  if (id.ok() && id.value < 0) id = common::ParseSigned(args[0], 10, 32);
  if (!id.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified PD ID incorrect format: {}", id.error->message()));
  // Values above 2147483647 wrap to negative: "4294967295" becomes -1. Run compares the signed
  // value, so such an id goes to the server and not to the md config.
  o.pd_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(id.value));
  return std::nullopt;
}

void PrintPhysicalDriveResult(cli::Command&, const PhysicalDriveResult& r) {
  PageLine("PD ID:", r.PdId);
  PageLine("DG ID:", r.DgId);
  PageLine("Slot ID:", r.SlotId);
  PageLine("GUID:", r.Guid);
  PageLine("Model:", r.Model);
  PageLine("Serial:", r.Serial);
  // Unlike the drive group page, this one shows the size text without the exact byte count, which
  // is found only in the JSON.
  PageLine("Capacity:", common::SizeText(r.Capacity));
  // Progress decides whether the bracketed part appears at all; a status without a progress is
  // left off the page.
  PageLine("State:", r.Progress.empty() ? r.State
                                        : r.State + " (" + r.Progress + " " + r.Status + ")");
  PageLine("Device Path:", r.Devpath);
  PageLine("Numa Node:", r.Numa);
  PageLine("Attributes:", "");
  for (const auto& [key, value] : r.Attrs) AttributeLine(key, value);
  PageLine("SMART Log:", "");
  // The 20 blanks put the entries under the value column of the page. Keys are padded to 40 and
  // values to 30, both passed as arguments for the `*` widths. The text is printed directly:
  // parseSMARTLog builds it from numbers and fixed words, so it holds no control characters to
  // replace.
  for (const KeyValue& kv : r.SMARTLog)
    std::printf("%20s%-*s : %-*s\n", "", 40, kv.K.c_str(), 30, kv.V.c_str());
}

// An md boot drive: a missing one is an item line and exit code 2, without JSON.
MaybeError RunMd(const Options& o, cli::Command& cmd) {
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  const std::string name = "PD" + std::to_string(o.pd_id);
  // A failed load and an unknown id end in the same message, such as "PD40 does not exist". The
  // check also guards the at() below.
  if (!config.ok() || !config.value.pd_map().contains(std::uint32_t(o.pd_id)))
    return *dvoutput::PrintCommandResult(cmd, Error::Plain(name + " does not exist"), name);
  const dvapi::MDPhysicalDrive& pd = config.value.pd_map().at(std::uint32_t(o.pd_id));
  // The trimmed form is used throughout: it is shown as the GUID and is the key for both the
  // device path and the drive's state.
  const std::string nqn = common::TrimSpace(pd.guid());
  // The drive may name a group that the config doesn't hold, so this is a lookup that can miss;
  // the state is then "UNKNOWN".
  const auto group = config.value.dg_map().find(std::uint32_t(pd.dg_id()));
  const Result<std::string> devpath = mdutil::GetNvmeDevicePath(nqn);
  // Slot -1 marks a drive without a server slot. Serial, NUMA node, attributes and S.M.A.R.T. log
  // are left empty, and a device path that can't be found leaves a blank line instead of failing
  // the command.
  const PhysicalDriveResult r{
      -1, pd.dg_id(), o.pd_id, nqn, common::TrimTrailingBlanks(pd.model()), "", pd.capacity(),
      group == config.value.dg_map().end() ? "UNKNOWN" : mdutil::GetPDState(group->second, nqn),
      "", "", devpath.ok() ? devpath.value : "", {}, "", {}};
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintPhysicalDriveResult);
  return std::nullopt;
}

// Splits on the id before connecting, so an md drive can be described while the server is down.
// For the others the reply's own ids are shown, not the id from the command line.
MaybeError Run(const Options& o, cli::Command& cmd) {
  if (o.pd_id > kMaxServerPdId) return RunMd(o, cmd);
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::PhysicalDriveDescribeRequest request;
  request.set_pd_id(o.pd_id);
  dvapi::PhysicalDriveDescribeReply reply;
  const grpc::Status status = client.value->PhysicalDriveDescribe(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  const dvapi::PhysicalDriveDetailInfo& pd = reply.physical_drive_detail();  // absent: defaults
  const dvoutput::StateText state = dvoutput::GetPDIState(pd);
  // The drive's size comes in sectors of 512 bytes, not in the 4096-byte blocks of the group and
  // virtual drive pages: 1000215216 sectors are 512110190592 bytes. The two attributes are made
  // here from fields of the reply, and the map sorts "hotspare" before "locating".
  const PhysicalDriveResult r{pd.slot_id(),
                              pd.dg_id(),
                              pd.pd_id(),
                              pd.guid(),
                              common::TrimTrailingBlanks(pd.model()),
                              common::TrimTrailingBlanks(pd.serial()),
                              pd.sector_num() * 512,
                              state.state,
                              state.progress,
                              state.status,
                              pd.devpath(),
                              {{"locating", pd.is_locating() ? "true" : "false"},
                               {"hotspare", pd.hotspare()}},
                              dvutils::NumaNodeStr(pd.numa_node()),
                              parseSMARTLog(pd.smart_log())};
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintPhysicalDriveResult);
  return std::nullopt;
}

}  // namespace

// Both hooks get the same shared options, which must outlive this function because they run only
// once the command line is parsed.
std::unique_ptr<cli::Command> DescribePhysicalDriveCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("physical_drive <PD_ID>", "pd", "Describe physical drive",
                         "  # Describe PD0\n  dravoctl describe pd 0");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
