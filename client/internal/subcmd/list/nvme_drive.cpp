// `list nvme_drive`: the NVMe drives not yet bound, sorted by device path.
#include <algorithm>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/event_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/size_text.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Rows are filled by brace lists in declaration order, and all but two fields are strings, so a
// swapped pair would still compile and show values under the wrong heading. Serial reaches the
// JSON only; the table has no column for it.
struct NVMeDriveRow {
  std::string DevPath, Model, Serial, NQN;
  std::int32_t Nsid = 0;
  std::uint64_t Capacity = 0;
  std::string Numa, Address;
};

// The JSON library finds this by argument-dependent lookup, so it must stay in the row's
// namespace. Capacity goes out as the raw number, while the table shows it as size text.
void to_json(ordered_json& j, const NVMeDriveRow& r) {
  j = ordered_json{{"DevPath", r.DevPath}, {"Model", r.Model},       {"Serial", r.Serial},
                   {"NQN", r.NQN},         {"Nsid", r.Nsid},         {"Capacity", r.Capacity},
                   {"Numa", r.Numa},       {"Address", r.Address}};
}

struct NVMeDriveListOptions {
  // Negative means no filter; 0 is a real node and does filter.
  std::int32_t NumaNode = -1;
};

MaybeError PreRun(NVMeDriveListOptions&, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  return std::nullopt;
}

void PrintListNVMeDriveResult(cli::Command&, const std::vector<NVMeDriveRow>& rows) {
  // The notice goes to stderr, so a listing read from stdout holds no stray text.
  if (rows.empty()) {
    std::fputs("No NVMe drives can be listed\n", stderr);
    return;
  }
  dvoutput::Table table{{"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node",
                         "Address"}, {}};
  size_t longest_nqn = 0;
  for (const NVMeDriveRow& r : rows) {
    longest_nqn = std::max(longest_nqn, r.NQN.size());
    table.rows.push_back({dvoutput::Cell(r.DevPath), dvoutput::Cell(r.Model),
                          dvoutput::Cell(r.NQN), dvoutput::Cell(std::int64_t(r.Nsid)),
                          dvoutput::Cell(common::SizeText(r.Capacity)), dvoutput::Cell(r.Numa),
                          dvoutput::Cell(r.Address)});
  }
  dvoutput::PrintTable(table, int(longest_nqn), false);
}

MaybeError Run(const NVMeDriveListOptions& o, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::NVMeDriveListReply reply;
  // The call context is a temporary that lives to the end of this full expression, which spans the
  // blocking call; splitting the statement would leave the raw pointer dangling.
  const grpc::Status status = client.value->NVMeDriveList(
      api::CallContext(api::CallDeadline()).get(), dvapi::NVMeDriveListRequest(), &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  std::vector<NVMeDriveRow> rows;
  for (const dvapi::NVMeDrive& d : reply.nvme_drives()) {
    // Bound drives are dropped whatever their node. With --numa-node=1 an unbound drive on node 0
    // is skipped (1 >= 0 and 1 != 0); with the default -1 the second test is off and it stays.
    if (d.binded() || (o.NumaNode >= 0 && o.NumaNode != d.numa_node())) continue;
    rows.push_back({d.dev_path(), common::TrimTrailingBlanks(d.model()),
                    common::TrimTrailingBlanks(d.serial()), common::TrimTrailingBlanks(d.nqn()),
                    d.nsid(), d.capacity(), dvutils::NumaNodeStr(d.numa_node()), d.address()});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.DevPath < b.DevPath; });
  dvoutput::OutputCommandResult(cmd, std::nullopt, rows, PrintListNVMeDriveResult);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> ListNVMeDriveCommand() {
  auto options = std::make_shared<NVMeDriveListOptions>();
  auto cmd = NounCommand("nvme_drive", "nd", "List NVMe drives",
                         "  # List all NVMe drives that can be created as PD.\n"
                         "  dravoctl list nvme_drive");
  cmd->long_help = cmd->short_help;
  // The flag writes through a raw pointer into the record; the hooks bound below hold the
  // shared_ptr that keeps it alive once this function returns.
  cmd->Flags().Int32(&options->NumaNode, "numa-node", 'n', -1, "Filter by numa node");
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
