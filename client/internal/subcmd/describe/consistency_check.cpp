// `describe consistency_check`: the schedule, the policy and the current check task.
#include <fmt/format.h>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/time_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/describe/page_lines.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

struct CCSubTaskRecord {
  std::uint32_t DgId = 0;
  std::uint64_t CurPos = 0, EndPos = 0;
  std::int64_t StartedEpoch = 0, EndEpoch = 0;
  bool Aborted = false;
};

void to_json(ordered_json& j, const CCSubTaskRecord& s) {
  j = ordered_json{{"DgId", s.DgId},         {"CurPos", s.CurPos},     {"EndPos", s.EndPos},
                   {"StartedEpoch", s.StartedEpoch}, {"EndEpoch", s.EndEpoch}, {"Aborted", s.Aborted}};
}

// Policy stays a number here, while CCResult holds its policy as text, so the two appear
// differently in the JSON.
struct CCTaskRecord {
  bool Running = false;
  std::int64_t StartedEpoch = 0, EndEpoch = 0;
  std::int32_t Policy = 0;
  std::uint32_t CurIdx = 0;
  std::vector<CCSubTaskRecord> SubTasks;
};

void to_json(ordered_json& j, const CCTaskRecord& t) {
  j = ordered_json{{"Running", t.Running},   {"StartedEpoch", t.StartedEpoch},
                   {"EndEpoch", t.EndEpoch}, {"Policy", t.Policy},
                   {"CurIdx", t.CurIdx},     {"SubTasks", dvoutput::JsonReplyList(t.SubTasks)}};
}

struct CCResult {
  std::string ScheduleMode;
  std::int64_t ScheduleBaseTime = 0;
  std::vector<std::uint32_t> ExcludedDgs;
  std::string Policy;
  std::int64_t NextScheduleTime = 0;
  // Stays empty when the reply holds no task. The JSON then shows null, and the page ends after
  // the schedule lines.
  std::optional<CCTaskRecord> CurrentTask;
};

void to_json(ordered_json& j, const CCResult& r) {
  j = ordered_json{{"ScheduleMode", r.ScheduleMode},
                   {"ScheduleBaseTime", r.ScheduleBaseTime},
                   {"ExcludedDgs", dvoutput::JsonReplyList(r.ExcludedDgs)},
                   {"Policy", r.Policy},
                   {"NextScheduleTime", r.NextScheduleTime},
                   {"CurrentTask", r.CurrentTask ? ordered_json(*r.CurrentTask) : ordered_json(nullptr)}};
}

// Holds nothing, but BindHooks passes an options object to both hooks, so the type has to exist.
struct Options {};

MaybeError PreRun(Options&, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  return std::nullopt;
}

std::string scheduleModeToString(dvapi::CCScheduleMode mode) {
  static const char* const kNames[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  // The enum value is the index into the table. The bound keeps a value the table does not know,
  // such as 6, from reading past its end and gives "" instead. A new mode needs both a new name
  // and a new bound.
  return mode >= 0 && mode < 6 ? kNames[mode] : "";
}

std::string policyToString(dvapi::CCPolicy policy) {
  if (policy == dvapi::CCP_STOP_ON_ERROR) return "stop_on_error";
  if (policy == dvapi::CCP_AUTO_FIX) return "auto_fix";
  // A policy value unknown to this client shows as empty text rather than failing the command.
  return "";
}

// Empty for 0.
std::string timeToString(std::int64_t seconds) {
  return seconds == 0 ? "" : dvoutput::LocalTimeText(seconds);
}

std::string SubTaskStatus(const CCSubTaskRecord& s) {
  // Tested first because an aborted subtask may still have a start and no end, which would
  // otherwise read as "Checking".
  if (s.Aborted) return "Aborted";
  // The two times tell the state: neither set is pending, a start alone is checking, and what
  // remains, such as both set, is completed.
  if (s.StartedEpoch == 0 && s.EndEpoch == 0) return "Pending";
  if (s.StartedEpoch > 0 && s.EndEpoch == 0)
    return "Checking (progress: " + dvoutput::ProgressText(s.CurPos, s.EndPos) + ")";
  return "Completed";
}

void PrintCCResult(cli::Command&, const CCResult& r) {
  PageLine("Schedule Mode:", r.ScheduleMode);
  PageLine("Schedule Base:", timeToString(r.ScheduleBaseTime));
  PageLine("Excluded DGs:", NumberList(r.ExcludedDgs));
  PageLine("Policy:", r.Policy);
  PageLine("Next Schedule:", timeToString(r.NextScheduleTime));
  // A task that is present but not running is left off the page, though the JSON record still
  // includes it.
  if (!r.CurrentTask || !r.CurrentTask->Running) return;
  PageLine("Current Task:", fmt::format("{} DG(s)", r.CurrentTask->SubTasks.size()));
  for (const CCSubTaskRecord& s : r.CurrentTask->SubTasks) {
    // An empty string in a field 20 wide gives the indent, so each subtask's lines start in the
    // same column.
    std::printf("%-20s-DG%u: %s\n", "", s.DgId, SubTaskStatus(s).c_str());
    std::printf("%-20s\tStart Time: %s\n", "", timeToString(s.StartedEpoch).c_str());
    std::printf("%-20s\tEnd Time: %s\n", "", timeToString(s.EndEpoch).c_str());
  }
}

MaybeError Run(const Options&, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::CCDescribeReply reply;
  // The temporary call context lives until the end of this full statement, which covers the
  // blocking call. Its raw pointer must not be kept beyond that.
  const grpc::Status status =
      client.value->CCDescribe(api::CallContext(api::CallDeadline()).get(), dvapi::Void(), &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  // The values are matched to the members by position. ScheduleBaseTime and NextScheduleTime have
  // the same type, so swapping them would still compile and show the wrong times; keep this order
  // in step with the struct.
  CCResult r{scheduleModeToString(reply.schedule_mode()),
             reply.schedule_base_epoch(),
             {reply.excluded_dgs().begin(), reply.excluded_dgs().end()},
             policyToString(reply.cc_policy()),
             reply.next_schedule_epoch(),
             std::nullopt};
  for (const auto& [key, task] : reply.cur_tasks()) {  // the server sends one, under key 0
    // Also filled by position, with the subtask list left empty for the loop below. The same holds
    // for each subtask, where neighbouring members share a type.
    CCTaskRecord t{task.running(), task.started_epoch(), task.end_epoch(), task.policy(),
                   std::uint32_t(task.cur_idx()), {}};
    for (const dvapi::CCSubTask& s : task.sub_tasks())
      t.SubTasks.push_back({s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(),
                            s.aborted()});
    // Each pass overwrites the task, so if there were several entries only the last one visited
    // would be shown.
    r.CurrentTask = t;
  }
  // The record carries raw epoch seconds into the JSON; only the page turns them into local time.
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintCCResult);
  return std::nullopt;
}

}  // namespace

// Binds no completion, as the command takes no arguments and PreRun refuses any that are typed.
std::unique_ptr<cli::Command> DescribeConsistencyCheckCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("consistency_check", "cc", "Describe consistency check information",
                         "  # Describe consistency check information\n  dravoctl describe cc");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
