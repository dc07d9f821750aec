// `edit drive_group <DG_ID> <Attribute> <Value>`.
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/edit/edit.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/attributes.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

// Attributes with the values each one takes. The check in PreRun, the completion and the help text
// all read this table, so a new attribute or value is added here alone.
const common::AttrTable kAttrs = {{"rebuild_speed", {"low", "normal", "high"}},
                                  {"locating", {"start", "stop"}},
                                  {"rescue_mode", {"on"}},
                                  {"marker", {"forced_online"}}};

struct Options {
  dvapi::DriveGroupEditRequest request;
};

// Fills the request once all three words have passed; a refusal leaves it untouched.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 3); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // Parsed as a decimal number of 32 bits, the width of the request's field, which the cast below
  // relies on. Whether such a group exists is not looked up here.
  const Result<std::int64_t> id = common::ParseSigned(args[0], 10, 32);
  if (!id.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect format: {}", id.error->message()));
  // Attribute and value are checked as a pair, because a value belongs to its attribute: "start"
  // is listed for locating but not for rebuild_speed.
  if (const std::string m = common::CheckValidAttr(kAttrs, {args[1], args[2]}); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.request.set_dg_id(std::int32_t(id.value));
  o.request.set_attr(args[1]);
  o.request.set_val(args[2]);
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  return ResultLineCall<dvapi::DriveGroupEditReply>(cmd, [&](auto& c, auto* ctx, auto* reply) {
    return c.DriveGroupEdit(ctx, o.request, reply);
  });
}

// The words already complete are in args, and typed is the one being written. With no complete
// word the id is due, so existing groups are offered and file names are not.
common::Completion Complete(const cli::Args& args, const std::string& typed) {
  if (args.empty())
    return {common::GetAllMatchedPrefix(api::GetExistDGIDs(), typed), common::kCompNoFileComp};
  // The id is dropped because the table knows only attributes and values: {"0", "locating"}
  // becomes {"locating"}, and the values of locating come next.
  return common::CompleteValidAttr(kAttrs, cli::Args(args.begin() + 1, args.end()), typed);
}

}  // namespace

std::unique_ptr<cli::Command> EditDriveGroupCommand() {
  auto options = std::make_shared<Options>();
  // The attribute list in the help is generated from kAttrs, so it follows the table.
  auto cmd = NounCommand("drive_group <DG_ID> <Attribute> <Value>", "dg", "Edit drive group setting",
                         "  # Adjust DG0 rebuild speed to high\n"
                         "    dravoctl edit dg 0 rebuild_speed high\n" +
                             common::GenerateValidAttrStr(kAttrs));
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
