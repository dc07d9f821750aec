// `start consistency_check manual_task [DG_ID...] [-p policy]` and
// `stop consistency_check current_task`.
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/subcmd/cc/cc.h"
#include "client/internal/subcmd/cc/cc_verb.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

constexpr std::uint32_t kMaxDgId = 3;

constexpr char kStartExample[] = R"(  # Start a consistency check manually
  dravoctl start consistency_check manual_task

Policies: stop_on_error, auto_fix)";

constexpr char kStartNounExample[] = R"(  # Start a consistency check of DG2 and DG3 manually, fixing what it finds
  dravoctl start consistency_check manual_task 2 3 -p auto_fix

Policies: stop_on_error, auto_fix)";

constexpr char kStopExample[] = R"(  # Stop the current consistency check task
  dravoctl stop consistency_check current_task)";

// The message goes in as an argument rather than as the format text, so braces in it, which may
// come from the user's words, are printed as they stand.
MaybeError Refuse(cli::Command& cmd, const std::string& message) {
  return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", message));
}

// StartPreRun turns the words and the policy into request, and StartRun only sends it. policy is
// the target of the -p flag and has to be set before StartPreRun reads it.
struct StartOptions {
  std::string policy;
  dvapi::CCStartManualTaskRequest request;
};

MaybeError StartPreRun(StartOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, m);
  if (args[0] != "manual_task") return Refuse(cmd, "only manual_task supported");
  // The words after manual_task are the DG ids: "manual_task 2 3" passes "2" and "3", and a bare
  // manual_task passes an empty list.
  const Result<common::IdList> ids =
      common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, kMaxDgId);
  if (!ids.ok()) return Refuse(cmd, "Invalid DG IDs: " + ids.error->message());
  // request lives in the shared options, so it is emptied first; otherwise ids from an earlier
  // pass would be sent again.
  o.request.Clear();
  for (std::uint32_t id : ids.value) o.request.add_dg_ids(id);
  // Without -p, or with an empty value, no branch sets the policy and the field keeps its protobuf
  // default.
  if (o.policy == "auto_fix")
    o.request.set_policy(dvapi::CCP_AUTO_FIX);
  else if (o.policy == "stop_on_error")
    o.request.set_policy(dvapi::CCP_STOP_ON_ERROR);
  else if (!o.policy.empty())
    return Refuse(cmd, "Unknown consistency check policy: " + o.policy);
  return std::nullopt;
}

MaybeError StartRun(const StartOptions& o, cli::Command& cmd) {
  return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* r) { return c.CCStartManualTask(ctx, o.request, r); });
}

// Empty, since stop takes no flags of its own; it gives BindHooks the options object its hooks
// expect.
struct StopOptions {};

MaybeError StopPreRun(StopOptions&, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::ExactArgs(args, 1); !m.empty()) return Refuse(cmd, m);
  if (args[0] != "current_task") return Refuse(cmd, "only current_task supported");
  return std::nullopt;
}

MaybeError StopRun(const StopOptions&, cli::Command& cmd) {
  // The Void() temporary lives to the end of the full expression, so it outlasts the call it is
  // passed to.
  return ResultLineCall<dvapi::Void>(cmd, [](auto& c, auto* ctx, auto* r) { return c.CCStopCurrentTask(ctx, dvapi::Void(), r); });
}

}  // namespace

void AddStartCommand(cli::Command& root) {
  auto options = std::make_shared<StartOptions>();
  auto noun = NounCommand("consistency_check manual_task", "cc", "Start consistency check manually",
                          kStartNounExample);
  noun->long_help = noun->short_help;
  noun->valid_args = {"manual_task"};
  // The flag is given a pointer into options, so that object must live as long as the flag can be
  // parsed.
  noun->Flags().String(&options->policy, "policy", 'p', "", "Specify CC policy");
  BindHooks(*noun, options, StartPreRun, StartRun);
  root.AddCommand(CCVerb("start", "Start a task of a component", kStartExample, std::move(noun)));
}

void AddStopCommand(cli::Command& root) {
  auto options = std::make_shared<StopOptions>();
  auto noun = NounCommand("consistency_check current_task", "cc", "Stop current consistency check task",
                          kStopExample);
  noun->long_help = noun->short_help;
  BindHooks(*noun, options, StopPreRun, StopRun);
  root.AddCommand(CCVerb("stop", "Stop the current task of a component", kStopExample, std::move(noun)));
}

}  // namespace dravoctl::subcmd
