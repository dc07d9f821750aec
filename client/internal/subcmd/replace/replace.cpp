/*
 * Builds the replace verb with one noun that swaps a physical drive, given by its id, for a new
 * device. Pre-run checks the two arguments and stores them in a request message kept in a shared
 * options record; run then sends that message to the server as it stands. The hooks share nothing
 * but this record, so run must follow a pre-run that succeeded.
 */
#include "client/internal/subcmd/replace/replace.h"

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/utf8_text.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

// Only the start of the device argument is held against this list: /dev/nvme1 passes, a bare nvme1
// does not.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "dravo.blk:", "t10.",
                                                  "naa.",      "nqn.",    "uuid.",      "eui."};

struct Options {
  dvapi::PhysicalDriveReplaceRequest request;
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 2); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // Parsed in base 10 within 32 bits, so the cast to int32 below loses nothing.
  const Result<std::int64_t> id = common::ParseSigned(args[0], 10, 32);
  if (!id.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified incorrect PD ID format: {}", id.error->message()));
  if (const std::string m = common::CheckValidPrefix(kDevicePrefixes, {args[1]}); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  if (const std::string m = common::CheckUtf8("Device", args[1]); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // The request is filled only once every check has passed, so a refused command leaves it
  // untouched.
  o.request.set_old_pd_id(std::int32_t(id.value));
  o.request.set_new_dev(args[1]);
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  // The helper supplies client, context and reply; the lambda only picks the call and passes the
  // stored request.
  return ResultLineCall<dvapi::PhysicalDriveReplaceReply>(cmd, [&](auto& c, auto* ctx, auto* reply) {
    return c.PhysicalDriveReplace(ctx, o.request, reply);
  });
}

}  // namespace

void AddReplaceCommand(cli::Command& root) {
  auto replace = std::make_unique<cli::Command>("replace");
  replace->aliases = {"rep"};
  replace->short_help = "Replace a RAID component";
  replace->long_help = "Replace RAID component.";
  replace->example =
      "  # Replace a physical drive\n"
      "  dravoctl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>";
  replace->persistent_pre_run = dvutils::CommonCheck;
  auto options = std::make_shared<Options>();
  auto noun = NounCommand("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", "pd",
                          "replace a physical drive",
                          "  # Replace PD0 with /dev/nvme1\n  dravoctl replace physical_drive 0 /dev/nvme1");
  noun->long_help = noun->short_help;
  BindHooks(*noun, options, PreRun, Run);
  replace->AddCommand(std::move(noun));
  root.AddCommand(std::move(replace));
}

}  // namespace dravoctl::subcmd
