// `describe virtual_drive <DG_ID> <VD_ID>`: the server's virtual drive, or an md array of
// the md group for drive group ids above 3.
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/mdutil/md_info.h"
#include "client/internal/mdutil/md_state.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/describe/page_lines.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/number_parse.h"

#ifndef DRAVO_NQN_PREFIX
#error "link dravo_nqn_prefix"
#endif

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Groups up to 3 are asked of the server; higher ids name md groups. Negative ids fall on the
// server's side.
constexpr std::int32_t kMaxServerDgId = 3;
// Bytes per block of the server's virtual drive size; an md array's capacity is used without it.
constexpr std::uint64_t kBlockSize = 4096;

// One row of the export table, flattened from the reply's nested target message. Run fills it by
// position, so the order of the fields matters.
struct VirtualDriveExportedTarget {
  std::int32_t Port = 0;
  std::string TransType, Address, Interface, AddrFamily, ServiceId;
};

void to_json(ordered_json& j, const VirtualDriveExportedTarget& t) {
  j = ordered_json{{"Port", t.Port},           {"TransportType", t.TransType},
                   {"Address", t.Address},     {"Interface", t.Interface},
                   {"AddressFamily", t.AddrFamily}, {"ServiceId", t.ServiceId}};
}

// The common record for a server drive and an md array. Both initializers list the values by
// position, with the VD id ahead of the DG id although the page prints the DG first.
struct VirtualDriveDescribeResult {
  std::int32_t VdId = 0, DgId = 0;
  std::string Model, NQN, DevicePath;
  std::uint64_t Size = 0;
  std::string State, Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};

void to_json(ordered_json& j, const VirtualDriveDescribeResult& r) {
  j = ordered_json{{"VdId", r.VdId},
                   {"DgId", r.DgId},
                   {"Model", r.Model},
                   {"NQN", r.NQN},
                   {"DevicePath", r.DevicePath},
                   {"Size", r.Size},
                   {"State", r.State},
                   {"Description", r.Description},
                   {"Exported", dvoutput::JsonList(r.Exported)}};
}

// The fields stand VD first while the command line gives the DG first, so PreRun assigns them by
// name.
struct VirtualDriveDescribeOptions {
  std::int32_t VdId = 0, DgId = 0;
};

MaybeError PreRun(VirtualDriveDescribeOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 2); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // Takes the full signed 32-bit range, wider than the 4 bits of `describe drive_group`: "8" is
  // refused there but accepted here and looked up as an md group.
  const Result<std::int64_t> dg = common::ParseSigned(args[0], 10, 32);
  if (!dg.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.error->message()));
  const Result<std::int64_t> vd = common::ParseSigned(args[1], 10, 32);
  if (!vd.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified VD ID incorrect format: {}", vd.error->message()));
  // Stored only once both arguments have parsed, so a failed check leaves the options unchanged.
  o.DgId = std::int32_t(dg.value);
  o.VdId = std::int32_t(vd.value);
  return std::nullopt;
}

void PrintVirtualDriveDescribeResult(cli::Command&, const VirtualDriveDescribeResult& r) {
  PageLine("DG ID:", r.DgId);
  PageLine("VD ID:", r.VdId);
  PageLine("Model:", r.Model);
  PageLine("NQN:", r.NQN);
  PageLine("DevicePath:", r.DevicePath);
  PageLine("Size:", SizeWithBytes(r.Size));
  PageLine("State:", r.State);
  PageLine("Description:", r.Description);
  // Without exports the page ends with "[]" on the label's own line, and no table with a bare
  // header is printed.
  if (r.Exported.empty()) {
    PageLine("Exported:", "[]");
    return;
  }
  PageLine("Exported:", "");
  dvoutput::Table table{{"Port", "Transport Type", "Address", "Interface", "Address Family",
                         "Service Id"}, {}};
  // The cells must follow the order of the header above, since nothing but the position ties a
  // value to its column.
  for (const VirtualDriveExportedTarget& t : r.Exported)
    table.rows.push_back({dvoutput::Cell(std::int64_t(t.Port)), dvoutput::Cell(t.TransType),
                          dvoutput::Cell(t.Address), dvoutput::Cell(t.Interface),
                          dvoutput::Cell(t.AddrFamily), dvoutput::Cell(t.ServiceId)});
  dvoutput::PrintTable(table, 0, false);
}

// Describes an md array from the local config, without contacting the server. Both lookups fail
// through OutputFailure, whereas the md paths of the drive group and physical drive pages print an
// item line.
MaybeError RunMd(const VirtualDriveDescribeOptions& o, cli::Command& cmd) {
  const Result<dvapi::MDConfig> config = mdutil::LoadMDConfig();
  // The group is checked before the drive, so the message names the first part that is missing. A
  // config that can't be loaded counts as a missing group.
  if (!config.ok() || !config.value.dg_map().contains(std::uint32_t(o.DgId)))
    return dvoutput::OutputFailure(cmd, dvoutput::NonExistError("DG{} does not exist", o.DgId));
  const dvapi::MDDriveGroup& dg = config.value.dg_map().at(std::uint32_t(o.DgId));
  if (!dg.vds().contains(o.VdId))
    return dvoutput::OutputFailure(cmd, dvoutput::NonExistError("VD{} does not exist", o.VdId));
  const dvapi::MDVirtualDrive& vd = dg.vds().at(o.VdId);
  // The array's UUID is the source of three values: the NQN is the build's prefix with the UUID
  // appended, and the device path and state are looked up from it. The model is a fixed text, and
  // description and exports stay empty, so the page shows "[]" for them.
  const VirtualDriveDescribeResult r{vd.id(),
                                     vd.dg_id(),
                                     "DRAVO MD",
                                     DRAVO_NQN_PREFIX + vd.md_uuid(),
                                     mdutil::MdDevicePath(vd.md_uuid()),
                                     vd.capacity(),
                                     mdutil::ArrayStateText(vd.md_uuid()),
                                     "",
                                     {}};
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintVirtualDriveDescribeResult);
  return std::nullopt;
}

MaybeError Run(const VirtualDriveDescribeOptions& o, cli::Command& cmd) {
  if (o.DgId > kMaxServerDgId) return RunMd(o, cmd);
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::VirtualDriveDescribeRequest request;
  request.set_vd_id(o.VdId);
  request.set_dg_id(o.DgId);
  dvapi::VirtualDriveDescribeReply reply;
  // The call blocks while the temporary context is alive, that is until the end of this statement.
  // The reply is read only after the status has been checked.
  const grpc::Status status = client.value->VirtualDriveDescribe(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  const dvapi::VirtualDriveInfo& vd = reply.virtual_drive();  // absent: its defaults
  // Not const, unlike the md record, because the exports are appended below. The state is a drive
  // group state by type, so its name comes from that enum. The size is blocks times 4096: 256
  // blocks give 1048576 bytes.
  VirtualDriveDescribeResult r{vd.vd_id(),
                               vd.dg_id(),
                               vd.model(),
                               vd.nqn(),
                               vd.dev_path(),
                               vd.block_num() * kBlockSize,
                               dvoutput::TransformState(dvapi::DriveGroupState_Name(vd.state())),
                               vd.description(),
                               {}};
  // Address and interface sit in a nested message. If the server leaves it out, protobuf returns
  // its defaults and both cells are empty strings.
  for (const dvapi::ExportedTargetInfo& t : vd.exported_targets())
    r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(),
                          t.iface_ip().interface(), t.addr_fam(), t.srvc_id()});
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintVirtualDriveDescribeResult);
  return std::nullopt;
}

}  // namespace

// The usage text puts DG_ID before VD_ID, which is the order PreRun reads the arguments in; the
// two have to change together.
std::unique_ptr<cli::Command> DescribeVirtualDriveCommand() {
  auto options = std::make_shared<VirtualDriveDescribeOptions>();
  auto cmd = NounCommand("virtual_drive <DG_ID> <VD_ID>", "vd", "Describe virtual drive information",
                         "  # Describe VD1 from DG0\n  dravoctl describe vd 0 1");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
