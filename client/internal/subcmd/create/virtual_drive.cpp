// `create virtual_drive <DG_ID> [size]`
#include "client/internal/dvapi/connection.h"
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/create/create.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/number_parse.h"
#include "client/pkg/common/size_text.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

constexpr char kExample[] = R"(  # Create a virtual drive on all the free space of DG0
  dravoctl create vd 0

  # Create a 500GB virtual drive on DG0
  dravoctl create vd 0 500GB)";

struct VirtualDriveCreateResult {
  std::uint32_t DgId = 0;
  std::uint32_t VdId = 0;
};

// ordered_json keeps the keys in the order written here, DgId before VdId.
void to_json(ordered_json& j, const VirtualDriveCreateResult& r) {
  j = ordered_json{{"DgId", r.DgId}, {"VdId", r.VdId}};
}

// After a successful PreRun either all_size is true and size is 0, or all_size is false and size
// is above 0.
struct VdCreateOptions {
  bool force_clean = false;
  std::int32_t dg_id = 0;
  std::uint64_t size = 0;
  bool all_size = false;
};

// The words after the DG id as one size, read as the prompt of icreate reads its line:
// "create vd 0 100 MB" asks for 100 MB, and a word that is no unit is refused.
std::string SizeWords(const cli::Args& args) {
  // Reads args[1] without a size test; PreRun has returned by then if only the DG id was given.
  std::string text = args[1];
  for (size_t i = 2; i < args.size(); ++i) text += " " + args[i];
  return text;
}

MaybeError PreRun(VdCreateOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // Only the form of the id is checked; nothing here asks whether such a DG exists.
  const Result<std::int64_t> dg_id = common::ParseSigned(args[0], 10, 32);
  if (!dg_id.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg_id.error->message()));
  o.dg_id = static_cast<std::int32_t>(dg_id.value);
  // "create vd 0" leaves one word and asks for all the free space; size is then sent as 0 beside
  // all_size.
  o.all_size = args.size() == 1;
  o.size = 0;
  if (o.all_size) return std::nullopt;
  const Result<std::uint64_t> size = common::ParseSize(SizeWords(args));
  if (!size.ok())
    return dvoutput::OutputFailure(
        cmd,
        dvoutput::SyntaxError("Specified VD size in incorrect format: {}", size.error->message()));
  // Zero parses without error, so it is refused here by itself, as an UnavailableError rather than
  // a syntax error.
  if (size.value == 0)
    return dvoutput::OutputFailure(cmd, dvoutput::UnavailableError("Can not create zero size VD"));
  o.size = size.value;
  return std::nullopt;
}

void PrintVirtualDriveCreateResult(cli::Command& cmd, const VirtualDriveCreateResult& r) {
  dvoutput::PrintCommandResult(cmd, std::nullopt,
                               "DG" + std::to_string(r.DgId) + "/VD" + std::to_string(r.VdId));
}

// Shows no progress dots, unlike the other two create commands. A failed connection is returned as
// it came, while a failed call goes through OutputFailure.
MaybeError Run(const VdCreateOptions& o, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  const api::Deadline deadline = api::CallDeadline();
  dvapi::ExtendedVirtualDriveCreateRequest request;
  request.set_dg_id(o.dg_id);
  request.set_size(o.size);
  request.set_all_size(o.all_size);
  request.set_force_clean(o.force_clean);
  dvapi::ExtendedVirtualDriveCreateReply reply;
  const grpc::Status status =
      client.value->ExtendedVirtualDriveCreate(api::CallContext(deadline).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  // The DG id is the one that was asked for; only vd_id is taken from the reply. A reply with
  // vd_id 1 for DG0 prints as DG0/VD1.
  const VirtualDriveCreateResult result{static_cast<std::uint32_t>(o.dg_id),
                                        static_cast<std::uint32_t>(reply.vd_id())};
  dvoutput::OutputCommandResult(cmd, std::nullopt, result, PrintVirtualDriveCreateResult);
  return std::nullopt;
}

common::Completion Complete(const cli::Args& args, const std::string& typed) {
  if (args.empty())
    return {common::GetAllMatchedPrefix(api::GetExistDGIDs(), typed), common::kCompNoFileComp};
  // After the DG id there is nothing to choose from: one empty candidate and no file names, since
  // the size is free text.
  return {{""}, common::kCompNoFileComp};
}

}  // namespace

std::unique_ptr<cli::Command> CreateVirtualDriveCommand() {
  auto options = std::make_shared<VdCreateOptions>();
  auto cmd = NounCommand("virtual_drive <DG_ID> [size]", "vd", "Create a virtual drive", kExample);
  // The flag writes through this pointer into options, which must therefore live as long as the
  // flag can be parsed.
  cmd->Flags().Bool(&options->force_clean, "force-clean", 'f', false, "Ignore initialization");
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
