// `list physical_drive`: the server's drives and the md boot drives, interleaved by id.
#include <algorithm>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/event_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_info.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/size_text.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Groups up to this id are looked up on the server; for a filter above it the md configuration is
// the sole source, and Run skips the server.
constexpr std::int32_t kMaxServerDgId = 3;

constexpr char kExample[] = R"(  # List all PDs on dravo
  dravoctl list physical_drive

  # List PDs not belong to any DG
  dravoctl list physical_drive --free

  # List PDs in DG0
  dravoctl list physical_drive --dg-id=0

  # List locating PDs
  dravoctl list physical_drive --locating)";

// Both sources fill this row by position. Server rows set every field; md rows leave Serial,
// Progress, Status and Numa empty.
struct PhysicalDriveRow {
  std::uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model, Serial;
  std::uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
};

void to_json(ordered_json& j, const PhysicalDriveRow& r) {
  j = ordered_json{{"PdId", r.PdId},         {"DgId", r.DgId},         {"Devpath", r.Devpath},
                   {"Guid", r.Guid},         {"Model", r.Model},       {"Serial", r.Serial},
                   {"Capacity", r.Capacity}, {"SlotId", r.SlotId},     {"State", r.State},
                   {"Progress", r.Progress}, {"Status", r.Status},     {"Numa", r.Numa}};
}

struct PhysicalDriveListOptions {
  // -1 is the marker for no group filter, so an explicit --dg-id=-1 behaves as if the flag were
  // absent.
  std::int32_t DgId = -1;
  bool All = true, Free = false, Locating = false;
  std::int32_t NumaNode = -1;
};

MaybeError PreRun(PhysicalDriveListOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.All = true;
  // A free drive belongs to no group, so the two filters contradict each other.
  if (o.Free && o.DgId != -1)
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Cannot specify DG when listing free PDs"));
  // --dg-id=0 or --free makes All false, while --locating alone leaves it true.
  if (o.DgId != -1 || o.Free) o.All = false;
  return std::nullopt;
}

// Appends the server's drives to rows. The group and free filters travel in the request; locating
// and NUMA node are tested here against each drive of the reply.
MaybeError AddServerRows(const PhysicalDriveListOptions& o, cli::Command& cmd,
                         std::vector<PhysicalDriveRow>& rows) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::PhysicalDriveListRequest request;
  request.set_dg_id(o.DgId);
  request.set_all(o.All);
  request.set_free(o.Free);
  dvapi::PhysicalDriveListReply reply;
  const grpc::Status status = client.value->PhysicalDriveList(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  for (const dvapi::PhysicalDriveInfo& pd : reply.physical_drives()) {
    if (o.Locating && !pd.is_locating()) continue;
    if (o.NumaNode >= 0 && o.NumaNode != pd.numa_node()) continue;
    const dvoutput::StateText state = dvoutput::GetPDAState(pd);
    // sector_num counts 512-byte sectors: 2097152 of them give 1073741824 bytes, that is 1 GiB.
    rows.push_back({std::uint32_t(pd.pd_id()), dvoutput::GetIdStr(pd.dg_id()), pd.devpath(),
                    common::TrimTrailingBlanks(pd.guid()), common::TrimTrailingBlanks(pd.model()),
                    common::TrimTrailingBlanks(pd.serial()), pd.sector_num() * 512,
                    dvoutput::GetIdStr(pd.slot_id()), state.state, state.progress, state.status,
                    dvutils::NumaNodeStr(pd.numa_node())});
  }
  return std::nullopt;
}

// Appends the drives of the md configuration. A load failure ends the whole command, and server
// rows already gathered are not printed, since Run returns the error first.
MaybeError AddMdRows(const PhysicalDriveListOptions& o, cli::Command& cmd,
                     std::vector<PhysicalDriveRow>& rows) {
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  if (!config.ok())
    return dvoutput::OutputFailure(cmd, dvoutput::GeneralError("Failed to load MD config"));
  // --dg-id=7 without a group 7 is an error; --dg-id=2 missing from the md map is not, as the
  // server has been asked for it. The comparison also stands before the cast, so -1 never turns
  // into a huge unsigned key.
  if (o.DgId > kMaxServerDgId && !config.value.dg_map().contains(std::uint32_t(o.DgId)))
    return dvoutput::OutputFailure(cmd, dvoutput::NonExistError("DG{} not found", o.DgId));
  for (const auto& [id, pd] : config.value.pd_map()) {
    if (o.DgId != -1 && pd.dg_id() != o.DgId) continue;
    // The same trimmed name is used for the device path, the state lookup and the row's Guid, so
    // all three agree.
    const std::string nqn = common::TrimSpace(pd.guid());
    const Result<std::string> devpath = mdutil::GetNvmeDevicePath(nqn);
    // A drive may name a group the map lacks; the state then reads UNKNOWN instead of
    // dereferencing the end iterator. A device path that cannot be found leaves its cell empty,
    // and the drive is still listed.
    const auto group = config.value.dg_map().find(std::uint32_t(pd.dg_id()));
    rows.push_back({std::uint32_t(pd.id()), dvoutput::GetIdStr(pd.dg_id()),
                    devpath.ok() ? devpath.value : "", nqn, common::TrimTrailingBlanks(pd.model()),
                    "", pd.capacity(), pd.slot_id(),
                    group == config.value.dg_map().end() ? "UNKNOWN"
                                                         : mdutil::GetPDState(group->second, nqn),
                    "", "", ""});
  }
  return std::nullopt;
}

void PrintListPhysicalDriveResult(cli::Command&, const std::vector<PhysicalDriveRow>& rows) {
  if (rows.empty()) {
    std::fputs("No PDs can be listed\n", stderr);
    return;
  }
  dvoutput::Table table{{"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity",
                         "Slot ID", "Numa Node", "State"}, {}};
  size_t longest_guid = 0;
  for (const PhysicalDriveRow& r : rows) {
    longest_guid = std::max(longest_guid, r.Guid.size());
    // State S with progress P and status T prints as "S (P T)"; md rows have no progress, so their
    // state stands alone.
    const std::string state =
        r.Progress.empty() ? r.State : r.State + " (" + r.Progress + " " + r.Status + ")";
    table.rows.push_back({dvoutput::Cell(std::int64_t(r.PdId)), dvoutput::Cell(r.DgId),
                          dvoutput::Cell(r.Devpath), dvoutput::Cell(r.Guid),
                          dvoutput::Cell(r.Model), dvoutput::Cell(common::SizeText(r.Capacity)),
                          dvoutput::Cell(r.SlotId), dvoutput::Cell(r.Numa),
                          dvoutput::Cell(state)});
  }
  dvoutput::PrintTable(table, int(longest_guid), false);
}

MaybeError Run(const PhysicalDriveListOptions& o, cli::Command& cmd) {
  std::vector<PhysicalDriveRow> rows;
  // The default -1 also passes this test, so an unfiltered list asks both sources; --dg-id=7 skips
  // the server connection.
  if (o.DgId <= kMaxServerDgId)
    if (MaybeError err = AddServerRows(o, cmd, rows)) return err;
  // Md rows carry neither a free nor a locating mark, so either flag leaves the md side out.
  if (!o.Free && !o.Locating)
    if (MaybeError err = AddMdRows(o, cmd, rows)) return err;
  // Server rows were appended first and the sort is stable, so on equal ids the server's drive
  // comes before the md one.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.PdId < b.PdId; });
  dvoutput::OutputCommandResult(cmd, std::nullopt, rows, PrintListPhysicalDriveResult);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> ListPhysicalDriveCommand() {
  auto options = std::make_shared<PhysicalDriveListOptions>();
  auto cmd = NounCommand("physical_drive", "pd", "List physical drives", kExample);
  // NounCommand has ended the long help with a full stop; this puts back the text without it.
  cmd->long_help = cmd->short_help;
  cli::FlagSet& flags = cmd->Flags();
  flags.Int32(&options->DgId, "dg-id", 'd', -1, "Filter result by drive group ID");
  flags.Int32(&options->NumaNode, "numa-node", 'n', -1, "Filter by numa node");
  flags.Bool(&options->Free, "free", 'f', false, "List unused PDs");
  flags.Bool(&options->Locating, "locating", 'l', false, "List locating PDs");
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
