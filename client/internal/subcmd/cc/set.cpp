// `set consistency_check <schedule_mode|policy|excluded_dgs> ...`.
#include <ctime>
#include <map>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/subcmd/cc/cc.h"
#include "client/internal/subcmd/cc/cc_verb.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

// Highest DG id excluded_dgs takes, so 0 to 3 pass. start_stop.cpp keeps its own copy for
// manual_task; change both together.
constexpr std::uint32_t kMaxDgId = 3;
// The years a yyyy/mm/dd date holds from the epoch on; another would overflow the calendar
// or be sent as a time that never comes.
constexpr int kMinYear = 1970, kMaxYear = 9999;

constexpr char kVerbExample[] = R"(  # Set consistency check schedule mode to daily, from 2022/05/05 at hour 12
  dravoctl set consistency_check schedule_mode daily 2022/05/05 12)";

constexpr char kNounExample[] = R"(  # Check daily from 2022/05/01 at hour 13
  dravoctl set consistency_check schedule_mode daily 2022/05/01 13

  # Stop checking on the first error
  dravoctl set consistency_check policy stop_on_error

  # Exclude DG0 and DG1 from the checks
  dravoctl set consistency_check excluded_dgs 0 1

Schedule modes: off, continuously, hourly, daily, weekly, monthly
Policies: stop_on_error, auto_fix)";

// The parsed schedule_mode words. base_epoch stays 0 for off and continuously, which take no date.
struct Schedule {
  dvapi::CCScheduleMode mode = dvapi::CCS_OFF;
  std::uint64_t base_epoch = 0;
};

// A decimal number within min..max.
std::optional<int> Field(const std::string& text, int min, int max) {
  const Result<std::int64_t> n = common::ParseSigned(text, 10, 32);
  // Unreadable text and a number out of range give the same nullopt, so the caller has one message
  // for both. Past this test the cast to int loses nothing, as the value lies between two ints.
  if (!n.ok() || n.value < min || n.value > max) return std::nullopt;
  return int(n.value);
}

// The local date and hour "2022/05/01" "13" as seconds since 1970 UTC.
Result<std::uint64_t> BaseEpoch(const std::string& date, const std::string& hour_text) {
  std::vector<std::string> parts;
  // Cuts the date at each slash: "2022/05/01" gives "2022", "05" and "01". For the last part slash
  // is npos, and substr cuts the huge count down to the end of the text. "2022/05" gives two parts
  // and "2022/05/01/" four, the last one empty, so both are refused below.
  for (size_t at = 0;;) {
    const size_t slash = date.find('/', at);
    parts.push_back(date.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 3) return dvoutput::SyntaxError("Failed to parse date: {}", date);
  const std::optional<int> year = Field(parts[0], kMinYear, kMaxYear);
  if (!year) return dvoutput::SyntaxError("Invalid year: {}", parts[0]);
  const std::optional<int> month = Field(parts[1], 1, 12);
  if (!month) return dvoutput::SyntaxError("Invalid month: {}", parts[1]);
  const std::optional<int> day = Field(parts[2], 1, 31);
  if (!day) return dvoutput::SyntaxError("Invalid day: {}", parts[2]);
  const std::optional<int> hour = Field(hour_text, 0, 23);
  if (!hour) return dvoutput::SyntaxError("Invalid hour: {}", hour_text);
  // std::tm counts years from 1900 and months from 0, so 2022/05/01 at hour 13 becomes tm_year
  // 122, tm_mon 4, tm_mday 1 and tm_hour 13. With tm_isdst at -1 mktime finds out itself whether
  // summer time holds then; 0 would have the hour read as standard time.
  std::tm t{};
  t.tm_year = *year - 1900;
  t.tm_mon = *month - 1;
  t.tm_mday = *day;
  t.tm_hour = *hour;
  t.tm_isdst = -1;
  // mktime rolls a day the month lacks over into the next month: 2022/02/30 comes back as March 2,
  // so tm_mday 2 no longer equals 30 and the date is refused. Field alone lets it through, as 30
  // lies within 1..31.
  const std::time_t seconds = std::mktime(&t);
  // The first hours of 1970 east of UTC lie before the epoch.
  if (t.tm_mday != *day || t.tm_mon != *month - 1 || seconds < 0)
    return dvoutput::SyntaxError("Invalid date: {}", date);
  return std::uint64_t(seconds);
}

// args[0] is the word schedule_mode itself and counts in both sizes: "schedule_mode off" has 2 and
// "schedule_mode daily 2022/05/01 13" has 4. args[1] is read without a size test because PreRun
// has already asked for two words.
Result<Schedule> parseScheduledMode(const cli::Args& args) {
  static const std::map<std::string, dvapi::CCScheduleMode> modes = {
      {"off", dvapi::CCS_OFF},       {"continuously", dvapi::CCS_CONTINUOUSLY},
      {"hourly", dvapi::CCS_HOURLY}, {"daily", dvapi::CCS_DAILY},
      {"weekly", dvapi::CCS_WEEKLY}, {"monthly", dvapi::CCS_MONTHLY}};
  const auto mode = modes.find(args[1]);
  if (mode == modes.end()) return dvoutput::SyntaxError("Unknown schedule_mode value: {}", args[1]);
  if (mode->second == dvapi::CCS_OFF || mode->second == dvapi::CCS_CONTINUOUSLY) {
    if (args.size() != 2) return dvoutput::SyntaxError("Need exactly 2 arguments");
    return Schedule{mode->second, 0};
  }
  if (args.size() != 4) return dvoutput::SyntaxError("Need exactly 4 arguments");
  const Result<std::uint64_t> base = BaseEpoch(args[2], args[3]);
  if (!base.ok()) return *base.error;
  return Schedule{mode->second, base.value};
}

Result<dvapi::CCPolicy> parsePolicy(const cli::Args& args) {
  if (args.size() != 2) return dvoutput::SyntaxError("Need exactly 2 arguments");
  if (args[1] == "auto_fix") return dvapi::CCP_AUTO_FIX;
  if (args[1] == "stop_on_error") return dvapi::CCP_STOP_ON_ERROR;
  return dvoutput::SyntaxError("Unknown consistency check policy: {}", args[1]);
}

struct Options {
  cli::Args args;
};

// Checks only the word count. Which words are valid depends on args[0], so Run does the rest
// before it makes the call.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 2); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.args = args;
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  const cli::Args& args = o.args;
  if (args[0] == "excluded_dgs") {
    dvapi::CCSetExcludedDGsRequest request;
    // "none" has its meaning only as the sole word, and then the request goes out with no ids.
    // "none 1" goes to the id parser like other words.
    if (!(args.size() == 2 && args[1] == "none")) {
      const Result<common::IdList> ids =
          common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, kMaxDgId);
      if (!ids.ok()) return dvoutput::OutputFailure(cmd, *ids.error);
      for (std::uint32_t id : ids.value) request.add_dg_ids(id);
    }
    // The lambda borrows request, a local of this block, so the call must be over when
    // ResultLineCall returns. The same holds in the two branches below.
    return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* r) { return c.CCSetExcludedDGs(ctx, request, r); });
  }
  if (args[0] == "schedule_mode") {
    const Result<Schedule> schedule = parseScheduledMode(args);
    if (!schedule.ok()) return dvoutput::OutputFailure(cmd, *schedule.error);
    dvapi::CCSetScheduleModeRequest request;
    request.set_mode(schedule.value.mode);
    request.set_base_epoch(schedule.value.base_epoch);
    return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* r) { return c.CCSetScheduleMode(ctx, request, r); });
  }
  if (args[0] == "policy") {
    const Result<dvapi::CCPolicy> policy = parsePolicy(args);
    if (!policy.ok()) return dvoutput::OutputFailure(cmd, *policy.error);
    dvapi::CCSetPolicyRequest request;
    request.set_policy(policy.value);
    return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* r) { return c.CCSetPolicy(ctx, request, r); });
  }
  return dvoutput::OutputFailure(
      cmd, dvoutput::SyntaxError("Unknown consistency check config: {}", args[0]));
}

}  // namespace

void AddSetCommand(cli::Command& root) {
  auto options = std::make_shared<Options>();
  auto noun = NounCommand("consistency_check <schedule_mode|policy|excluded_dgs>", "cc",
                          "Set consistency check config value", kNounExample);
  noun->long_help = noun->short_help;
  // These words repeat the branches of Run; a new setting needs both, and a place in the noun's
  // usage text.
  noun->valid_args = {"schedule_mode", "policy", "excluded_dgs"};
  BindHooks(*noun, options, PreRun, Run);
  root.AddCommand(CCVerb("set", "Set the config value of a component", kVerbExample, std::move(noun)));
}

}  // namespace dravoctl::subcmd
