// `describe drive_group <DG_ID>`: the server's group, or the md group for ids above 3.
#include <map>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/describe/page_lines.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Ids up to 3 go to the server and 4 and above to the local md config. Run tests only this upper
// bound, so a negative id is also sent to the server.
constexpr std::int32_t kMaxServerDgId = 3;
// Turns the server's block counts into bytes. The md capacity is taken as it stands, without this
// factor.
constexpr std::uint64_t kBlockSize = 4096;

// One record serves both the server's group and the md group, so the page and the JSON keep the
// same shape for either. Run and RunMd fill it by position: a field moved or inserted here must be
// moved in both initializers too.
struct DriveGroupDescribeResult {
  std::int32_t DgId = 0;
  std::string Mode;
  std::uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
  std::vector<std::int32_t> PdIds;
  std::int32_t NumOfVds = 0;
  // Sorted by key, so the attribute lines come out in a stable order whatever order the reply's
  // map is walked in.
  std::map<std::string, std::string> Attrs;
};

// Sizes stay plain byte counts here, while the page turns them into size text. An empty attribute
// map is written as null, not as {}.
void to_json(ordered_json& j, const DriveGroupDescribeResult& r) {
  j = ordered_json{{"DgId", r.DgId},
                   {"Mode", r.Mode},
                   {"Capacity", r.Capacity},
                   {"Free", r.Free},
                   {"Used", r.Used},
                   {"State", r.State},
                   {"Progress", r.Progress},
                   {"Status", r.Status},
                   {"PdIds", dvoutput::JsonReplyList(r.PdIds)},
                   {"NumOfVds", r.NumOfVds},
                   {"Attrs", r.Attrs.empty() ? ordered_json(nullptr) : ordered_json(r.Attrs)}};
}

// Filled by PreRun and read by Run, through the one instance that DescribeDriveGroupCommand shares
// between them.
struct Options {
  std::int32_t dg_id = 0;
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // The last argument is the width in bits: a signed 4-bit number runs from -8 to 7. So "7" passes
  // and later takes the md path, while "8" is refused here as a format error.
  const Result<std::int64_t> id = common::ParseSigned(args[0], 10, 4);
  if (!id.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect format: {}", id.error->message()));
  o.dg_id = std::int32_t(id.value);
  return std::nullopt;
}

// "RAID5", with " (Rescue)" or " (Read-Only)" for the group's mode of operation.
std::string ModeStr(const dvapi::DriveGroupInfo& dg) {
  std::string mode = dvoutput::TransformState(dvapi::DriveGroupMode_Name(dg.mode()));
  // Rescue is tested first, so a group with both flags set shows only " (Rescue)".
  if (dg.is_rescue_mode_enabled()) return mode + " (Rescue)";
  if (dg.is_readonly_mode_enabled()) return mode + " (Read-Only)";
  return mode;
}

void PrintDriveGroupDescribeResult(cli::Command&, const DriveGroupDescribeResult& r) {
  PageLine("DG ID:", r.DgId);
  PageLine("Mode:", r.Mode);
  PageLine("Capacity:", SizeWithBytes(r.Capacity));
  PageLine("Free Space:", SizeWithBytes(r.Free));
  PageLine("Used Space:", SizeWithBytes(r.Used));
  // The status text appears only together with a progress: state S, progress P and status T print
  // as "S (P T)". With an empty progress the line is S alone, though the JSON still carries the
  // status.
  PageLine("State:", r.Progress.empty() ? r.State
                                        : r.State + " (" + r.Progress + " " + r.Status + ")");
  PageLine("PD IDs:", NumberList(r.PdIds));
  PageLine("Number of VDs:", r.NumOfVds);
  PageLine("Attributes:", "");
  for (const auto& [key, value] : r.Attrs) AttributeLine(key, value);
}

// The md group: a missing one is an item line and exit code 2, without JSON.
MaybeError RunMd(const Options& o, cli::Command& cmd) {
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  const std::string name = "DG" + std::to_string(o.dg_id);
  // A config that can't be loaded gives the same "DG5 does not exist" as a group that isn't in it.
  // The load result is tested before the map is read, and since only ids above 3 get here the
  // unsigned cast never changes the value.
  if (!config.ok() || !config.value.dg_map().contains(std::uint32_t(o.dg_id)))
    return *dvoutput::PrintCommandResult(cmd, Error::Plain(name + " does not exist"), name);
  const dvapi::MDDriveGroup& dg = config.value.dg_map().at(std::uint32_t(o.dg_id));
  // An md group counts as fully used: free is 0 and used equals the capacity. Progress and status
  // stay empty, so the state line has no bracketed part, and there are no attributes.
  DriveGroupDescribeResult r{o.dg_id, dg.mode(), dg.capacity(), 0, dg.capacity(),
                             mdutil::GetDGState(dg), "", "", {}, dg.vds_size(), {}};
  // The map's keys are the drive ids; the value beside each is not needed on this page.
  for (const auto& [pd_id, nqn] : dg.pds()) r.PdIds.push_back(pd_id);
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintDriveGroupDescribeResult);
  return std::nullopt;
}

// The id alone picks the source: an md id returns before any connection is attempted, so those
// groups can be shown without the server.
MaybeError Run(const Options& o, cli::Command& cmd) {
  if (o.dg_id > kMaxServerDgId) return RunMd(o, cmd);
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(o.dg_id);
  dvapi::DriveGroupDescribeReply reply;
  // The context is a temporary that lives until the end of this full statement, which covers the
  // blocking call. Its raw pointer must not be kept for later use.
  const grpc::Status status = client.value->DriveGroupDescribe(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  const dvapi::DriveGroupInfo& dg = reply.drive_group();  // absent: its defaults
  const dvoutput::StateText state = dvoutput::GetDGIState(dg);
  // The id shown is the one in the reply, not the one typed. Multiplying by the 64-bit block size
  // keeps the product in 64 bits: 1000 blocks become 4096000 bytes.
  DriveGroupDescribeResult r{dg.dg_id(),
                             ModeStr(dg),
                             dg.block_num() * kBlockSize,
                             dg.free_block_num() * kBlockSize,
                             dg.used_block_num() * kBlockSize,
                             state.state,
                             state.progress,
                             state.status,
                             {dg.pd_ids().begin(), dg.pd_ids().end()},
                             dg.vd_num(),
                             {dg.attrs().begin(), dg.attrs().end()}};
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintDriveGroupDescribeResult);
  return std::nullopt;
}

}  // namespace

// The hooks run long after this function has returned, so the options live in a shared pointer
// that is handed to BindHooks.
std::unique_ptr<cli::Command> DescribeDriveGroupCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("drive_group <DG_ID>", "dg", "Describe drive group information",
                         "  # Describe DG0\n  dravoctl describe dg 0");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
