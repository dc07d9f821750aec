// `delete event`: entries before a local date (-d), then all but the newest (-e).
#include <ctime>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

struct Options {
  std::string date;
  std::int32_t entries = -1;
  std::int64_t epoch = 0;
};

// The start of year/month/day in local time. A date the calendar would move (month 13, day 0,
// February 30) or a date after today (a year with one digit too many) is refused: taken as
// written, a typo would delete more history than asked.
std::time_t TodayMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  today.tm_isdst = -1;
  return std::mktime(&today);
}

std::optional<std::int64_t> LocalMidnight(const std::string& date) {
  std::vector<std::int64_t> parts;
  size_t at = 0;
  while (true) {
    const size_t slash = date.find('/', at);
    const Result<std::int64_t> n = common::ParseSigned(date.substr(at, slash - at), 10, 32);
    if (!n.ok()) return std::nullopt;
    parts.push_back(n.value);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::tm t{};
  t.tm_year = int(parts[0] - 1900);
  t.tm_mon = int(parts[1] - 1);
  t.tm_mday = int(parts[2]);
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  if (t.tm_year != parts[0] - 1900 || t.tm_mon != parts[1] - 1 || t.tm_mday != parts[2])
    return std::nullopt;
  if (seconds > TodayMidnight()) return std::nullopt;
  return std::int64_t(seconds);
}

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  // A date typed without -d would otherwise leave only the -e trim, the larger deletion.
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  if (o.entries < -1)
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
  o.epoch = 0;
  if (!o.date.empty()) {
    const std::optional<std::int64_t> epoch = LocalMidnight(o.date);
    if (!epoch)
      return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("Failed to parse date: {}", o.date));
    o.epoch = *epoch;
  } else if (o.entries == -1) {
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("Requires at least 1 argument(s)"));
  }
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  dvapi::EventDeleteRequest request;
  request.set_epoch(o.epoch);
  request.set_entries(o.entries);
  return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* reply) {
    return c.EventDelete(ctx, request, reply);
  });
}

}  // namespace

std::unique_ptr<cli::Command> DeleteEventCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("event", "ev", "Delete event entries",
                         "  # Keep the latest 1000 entries and delete all others.\n"
                         "    dravoctl delete event -e 1000\n"
                         "  # Delete the event entries order than 2022/05/20\n"
                         "    dravoctl delete event -d 2022/05/20\n"
                         "  # Delete all events\n    dravoctl delete event -e 0");
  cmd->long_help = cmd->short_help;
  cli::FlagSet& flags = cmd->Flags();
  flags.String(&options->date, "date", 'd', "", "Delete event entries before the date.");
  flags.Int32(&options->entries, "entries", 'e', -1, "Keep the latest number of entries.");
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
