// `list virtual_drive`: the server's virtual drives and the md arrays of the md group.
#include <fmt/format.h>

#include <algorithm>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_info.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/list/dg_id_filter.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/size_text.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// The server counts a virtual drive in blocks of this size: block_num 262144 gives 1073741824
// bytes, 1 GiB. Md capacities are taken as they are.
constexpr std::uint64_t kBlockSize = 4096;

constexpr char kExample[] = R"(  # List all VDs
  dravoctl list virtual_drive

  # List all VDs of DG0
  dravoctl list virtual_drive --dg-id=0

  # List VD0, 1, 2 and 5 of DG0
  dravoctl list virtual_drive --dg-id=0 --vd-id=0-2,5)";

struct VirtualDriveRow {
  std::int32_t VdId = 0, DgId = 0;
  std::uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};

void to_json(ordered_json& j, const VirtualDriveRow& r) {
  j = ordered_json{{"VdId", r.VdId},       {"DgId", r.DgId},   {"Size", r.Size},
                   {"DevPath", r.DevPath}, {"State", r.State}, {"Exported", r.Exported}};
}

// The string lists are the flags' raw text; PreRun turns them into the ids and the three booleans,
// which are what Run and its helpers read.
struct VirtualDriveListOptions {
  std::vector<std::string> dg_values, vd_values;
  bool all = true, dg_all = true, vd_all = true;
  // Ids split by source: the server ids travel in the request, the md ids are matched on this
  // side.
  DgIdFilter dg_ids;
  std::vector<std::int32_t> vd_ids;
};

MaybeError PreRun(VirtualDriveListOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.all = o.dg_all = o.vd_all = true;
  // The flag's presence decides, not the content of its list. --dg-id=0 makes all and dg_all false
  // and leaves vd_all true.
  if (cmd.Flags().Lookup("dg-id")->changed()) {
    o.all = o.dg_all = false;
    Result<DgIdFilter> ids = ParseDgIdFilter(o.dg_values);
    if (!ids.ok()) return dvoutput::OutputFailure(cmd, *ids.error);
    o.dg_ids = ids.value;
  }
  if (cmd.Flags().Lookup("vd-id")->changed()) {
    o.all = o.vd_all = false;
    // Ranges are spread out to single ids: 0-2,5 becomes 0, 1, 2 and 5, which the request and the
    // md filter both take one by one.
    const Result<std::vector<std::int32_t>> ids = common::ParseRangedStr2Int32(o.vd_values);
    if (!ids.ok())
      return dvoutput::OutputFailure(
          cmd, dvoutput::SyntaxError("Specified VD ID in incorrect format: {}",
                                     ids.error->message()));
    o.vd_ids = ids.value;
  }
  return std::nullopt;
}

// Appends what the server returns and filters nothing afterwards; the id lists and the all flag in
// the request are the only selection.
MaybeError AddServerRows(const VirtualDriveListOptions& o, cli::Command& cmd,
                         std::vector<VirtualDriveRow>& rows) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::VirtualDriveListRequest request;
  for (std::int32_t id : o.dg_ids.server) request.add_dg_ids(id);
  for (std::int32_t id : o.vd_ids) request.add_vd_ids(id);
  // False as soon as either flag is given; with --vd-id alone the request has VD ids and no group
  // ids.
  request.set_all(o.all);
  dvapi::VirtualDriveListReply reply;
  const grpc::Status status = client.value->VirtualDriveList(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  for (const dvapi::VirtualDriveAbstract& vd : reply.virtual_drives())
    rows.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * kBlockSize, vd.dev_path(),
                    dvoutput::TransformState(dvapi::DriveGroupState_Name(vd.state())),
                    vd.exported()});
  return std::nullopt;
}

// An unreadable md configuration leaves the md rows out.
void AddMdRows(const VirtualDriveListOptions& o, std::vector<VirtualDriveRow>& rows) {
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  if (!config.ok()) return;
  for (const auto& [dg_id, dg] : config.value.dg_map()) {
    // The map key is matched against the group filter, not a field of the drive. dg_all is tested
    // first, because the id list is empty when no --dg-id was given and would match nothing.
    if (!o.dg_all && !Contains(o.dg_ids.md, std::int32_t(dg_id))) continue;
    std::vector<VirtualDriveRow> group_rows;
    for (const auto& [vd_id, vd] : dg.vds()) {
      if (!o.vd_all && !Contains(o.vd_ids, vd_id)) continue;
      // Path and state are both derived from the array's uuid. Exported is fixed to false, as no
      // such value is read from the md configuration.
      group_rows.push_back({vd.id(), vd.dg_id(), vd.capacity(), mdutil::MdDevicePath(vd.md_uuid()),
                            mdutil::ArrayStateText(vd.md_uuid()), false});
    }
    // The md configuration's map has no order of its own; its drives come in id order.
    std::stable_sort(group_rows.begin(), group_rows.end(),
                     [](const auto& a, const auto& b) { return a.VdId < b.VdId; });
    // Drives 2 and 0 of one group enter as 0, 2 and keep that order through Run's stable sort by
    // group.
    rows.insert(rows.end(), group_rows.begin(), group_rows.end());
  }
}

void PrintListVirtualDriveResult(cli::Command&, const std::vector<VirtualDriveRow>& rows) {
  if (rows.empty()) {
    std::fputs("No VDs can be listed\n", stderr);
    return;
  }
  dvoutput::Table table{{"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, {}};
  for (const VirtualDriveRow& r : rows)
    table.rows.push_back({dvoutput::Cell(std::int64_t(r.VdId)),
                          dvoutput::Cell(std::int64_t(r.DgId)),
                          dvoutput::Cell(common::SizeText(r.Size)), dvoutput::Cell(r.DevPath),
                          dvoutput::Cell(r.State), dvoutput::Cell(r.Exported ? "true" : "false")});
  dvoutput::PrintTable(table, 0, false);
}

MaybeError Run(const VirtualDriveListOptions& o, cli::Command& cmd) {
  std::vector<VirtualDriveRow> rows;
  // When the filter names md groups only, the server list is empty and the request would carry no
  // group restriction at all, so the call is left out.
  if (o.dg_all || !o.dg_ids.server.empty())
    if (MaybeError err = AddServerRows(o, cmd, rows)) return err;
  // AddMdRows reports no error, so the server rows are printed even when the md side yields none.
  if (o.dg_all || !o.dg_ids.md.empty()) AddMdRows(o, rows);
  // The key is the group alone; the sort must be stable to keep the VD order within a group, which
  // std::sort could shuffle.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  dvoutput::OutputCommandResult(cmd, std::nullopt, rows, PrintListVirtualDriveResult);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> ListVirtualDriveCommand() {
  auto options = std::make_shared<VirtualDriveListOptions>();
  auto cmd = NounCommand("virtual_drive", "vd", "List virtual drives", kExample);
  cmd->long_help = cmd->short_help;
  cli::FlagSet& flags = cmd->Flags();
  flags.StringList(&options->dg_values, "dg-id", 'd', {}, "List VDs of certain DG IDs");
  flags.StringList(&options->vd_values, "vd-id", 'v', {}, "List certain VD IDs");
  // The hooks' shared_ptr keeps options alive for the two list flags, which hold only raw pointers
  // into it.
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
