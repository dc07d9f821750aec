// `list drive_group`: the server's drive groups and the md group, sorted by id.
#include <algorithm>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/list/dg_id_filter.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/size_text.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Turns the server's block counts into bytes. The md capacity is taken over without this factor.
constexpr std::uint64_t kBlockSize = 4096;

// Common shape for server groups and the md group, so that sorting, JSON and the table need not
// know where a row came from. Sizes are in bytes.
struct DriveGroupRow {
  std::int32_t DgId = 0;
  std::string Mode;
  std::int32_t VdNum = 0;
  std::uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};

// The key order here is the order in the output, since ordered_json keeps insertion order. Sizes
// stay plain byte numbers, and progress and status stay separate, while the table formats and
// joins them.
void to_json(ordered_json& j, const DriveGroupRow& r) {
  j = ordered_json{{"DgId", r.DgId},   {"Mode", r.Mode},   {"VdNum", r.VdNum},
                   {"Capacity", r.Capacity}, {"Free", r.Free}, {"Used", r.Used},
                   {"State", r.State}, {"Progress", r.Progress}, {"Status", r.Status}};
}

struct DriveGroupListOptions {
  std::vector<std::string> DgIds;  // the raw --dg-id values
  bool all = true;
  DgIdFilter ids;
};

MaybeError PreRun(DriveGroupListOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // The presence of the flag decides, not its value. Once --dg-id is given, the list is filtered
  // even if no usable id comes out of it.
  o.all = !cmd.Flags().Lookup("dg-id")->changed();
  if (o.all) return std::nullopt;
  Result<DgIdFilter> ids = ParseDgIdFilter(o.DgIds);
  if (!ids.ok()) return dvoutput::OutputFailure(cmd, *ids.error);
  o.ids = ids.value;
  return std::nullopt;
}

// Appends one row for each group in the reply. A failed call is reported here, so Run only passes
// the returned error on.
MaybeError AddServerRows(const DriveGroupListOptions& o, cli::Command& cmd,
                         std::vector<DriveGroupRow>& rows) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::DriveGroupListRequest request;
  for (std::int32_t id : o.ids.server) request.add_dg_ids(id);
  // When this is true no ids were parsed, so the id list above is empty.
  request.set_all(o.all);
  dvapi::DriveGroupListReply reply;
  const grpc::Status status = client.value->DriveGroupList(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  for (const dvapi::DriveGroupAbstract& dg : reply.drive_groups()) {
    const dvoutput::StateText state = dvoutput::GetDGAState(dg);
    rows.push_back({dg.dg_id(), dvoutput::TransformState(dvapi::DriveGroupMode_Name(dg.mode())),
                    dg.vd_num(), dg.block_num() * kBlockSize, dg.free_block_num() * kBlockSize,
                    dg.used_block_num() * kBlockSize, state.state, state.progress,
                    state.status});
  }
  return std::nullopt;
}

// An unreadable md configuration leaves the md rows out.
void AddMdRows(const DriveGroupListOptions& o, std::vector<DriveGroupRow>& rows) {
  // The configuration is read even when only server ids were asked for; the filter below then
  // skips every md group.
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  if (!config.ok()) return;
  for (const auto& [id, dg] : config.value.dg_map()) {
    if (!o.all && !Contains(o.ids.md, std::int32_t(id))) continue;
    // An md group is shown as fully used: free is 0 and used equals the capacity. Progress and
    // status stay empty, so the table shows the bare state.
    rows.push_back({std::int32_t(id), dg.mode(), dg.vds_size(), dg.capacity(), 0, dg.capacity(),
                    mdutil::GetDGState(dg), "", ""});
  }
}

void PrintListDriveGroupResult(cli::Command&, const std::vector<DriveGroupRow>& rows) {
  if (rows.empty()) {
    std::fputs("No DGs can be listed\n", stderr);
    return;
  }
  dvoutput::Table table{{"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, {}};
  for (const DriveGroupRow& r : rows) {
    std::string state = r.State;
    // State A with progress 40% and status B reads "A (40% B)". Without progress it reads "A (B)",
    // and with neither it is just "A".
    if (!r.Progress.empty())
      state += " (" + r.Progress + " " + r.Status + ")";
    else if (!r.Status.empty())
      state += " (" + r.Status + ")";
    table.rows.push_back({dvoutput::Cell(std::int64_t(r.DgId)), dvoutput::Cell(r.Mode),
                          dvoutput::Cell(std::int64_t(r.VdNum)),
                          dvoutput::Cell(common::SizeText(r.Capacity)),
                          dvoutput::Cell(common::SizeText(r.Free)),
                          dvoutput::Cell(common::SizeText(r.Used)), dvoutput::Cell(state)});
  }
  dvoutput::PrintTable(table, 0, false);
}

MaybeError Run(const DriveGroupListOptions& o, cli::Command& cmd) {
  std::vector<DriveGroupRow> rows;
  // The server is contacted only when it can contribute. With --dg-id=5 alone no connection is
  // made, so md groups can be listed while the server is down. A server failure ends the command
  // before any row is printed.
  if (o.all || !o.ids.server.empty())
    if (MaybeError err = AddServerRows(o, cmd, rows)) return err;
  AddMdRows(o, rows);
  // Server rows were added first and the sort is stable, so they stay ahead of an md row with the
  // same id.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  dvoutput::OutputCommandResult(cmd, std::nullopt, rows, PrintListDriveGroupResult);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> ListDriveGroupCommand() {
  auto options = std::make_shared<DriveGroupListOptions>();
  auto cmd = NounCommand("drive_group", "dg", "List drive groups",
                         "  # List all DGs on dravo\n  dravoctl list drive_group\n\n"
                         "  # List DG0\n  dravoctl list drive_group --dg-id=0");
  cmd->long_help = cmd->short_help;
  cmd->Flags().StringList(&options->DgIds, "dg-id", 'd', {}, "Filter result by drive group ID");
  // The flag fills DgIds in this object, PreRun derives the filter from it, and Run reads the
  // result, so all of them must share the one instance.
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
