// `list event`: the event log with its texts from the event catalogue, oldest first.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "client/internal/dvlog/logger.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/time_text.h"
#include "client/internal/dvutils/event_text.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/printable_text.h"
#include "client/pkg/common/replacing_file.h"
#include "platform/paths.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;
using Catalogue = std::map<std::string, dvutils::DravoEvent>;

constexpr char kExample[] = R"(  # List all events on dravo
  dravoctl list event

  # List events with UTC datetime
  dravoctl list event --start-time "2023-11-01 00:00:00" --end-time "2023-11-30 00:00:00"

  # List events of severity equal or greater than WARN
  dravoctl list event -s WARN)";

// Message is the finished line with time and severity in front. The other fields repeat its parts
// in raw form for the JSON output.
struct EventRow {
  std::uint64_t Id = 0, Epoch = 0;
  std::string Severity;
  std::uint64_t MessageVersion = 0, EventType = 0;
  std::string Message;
};

void to_json(ordered_json& j, const EventRow& r) {
  j = ordered_json{{"Id", r.Id},
                   {"Epoch", r.Epoch},
                   {"Severity", r.Severity},
                   {"MessageVersion", r.MessageVersion},
                   {"EventType", r.EventType},
                   {"Message", r.Message}};
}

// The lower-case fields hold the flags as typed, and the capitalized ones hold what PreRun derives
// from them. Run and ListEvents query only with the derived values.
struct EventListOptions {
  std::string severity, start_time, end_time, output;
  std::uint64_t StartTime = 0, EndTime = 0;
  dvapi::EventSeverity Severity = dvapi::EVS_ALL;
  std::unique_ptr<common::ReplacingFile> file;  // with -o
};

// Standard output from here on goes into the file.
MaybeError RedirectOutput(const common::ReplacingFile& file, const std::string& path) {
  // Text still buffered at this point belongs to the old standard output. Without the flush it
  // would end up in the file after the switch.
  std::fflush(stdout);
  if (::dup2(file.fd(), STDOUT_FILENO) < 0)
    return Error::Plain("dup2 " + path + ": " + std::strerror(errno));
  return std::nullopt;
}

// Case is ignored, and an empty word, the flag's default, selects all severities. A word outside
// the table gives no value, which PreRun turns into a syntax error.
std::optional<dvapi::EventSeverity> ParseSeverity(std::string word) {
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, dvapi::EventSeverity> severities = {
      {"", dvapi::EVS_ALL},         {"info", dvapi::EVS_INFO},         {"warn", dvapi::EVS_WARN},
      {"warning", dvapi::EVS_WARN}, {"critical", dvapi::EVS_CRITICAL}, {"fatal", dvapi::EVS_FATAL}};
  const auto it = severities.find(word);
  if (it == severities.end()) return std::nullopt;
  return it->second;
}

// "yyyy-MM-dd hh:mm:ss" in UTC.
std::optional<std::uint64_t> ParseUtc(const std::string& text) {
  // A d stands for any digit, and every other character must match exactly. The size includes the
  // closing null, hence the minus one in the length check.
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (text.size() != sizeof kShape - 1) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i)
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i])
      return std::nullopt;
  std::tm t{};
  // A std::tm counts years from 1900 and months from 0, so 2023-11-01 becomes year 123, month 10,
  // day 1. The shape check has left only digits in these positions, so stoi cannot throw.
  t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(text.substr(8, 2));
  t.tm_hour = std::stoi(text.substr(11, 2));
  t.tm_min = std::stoi(text.substr(14, 2));
  t.tm_sec = std::stoi(text.substr(17, 2));
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59)
    return std::nullopt;
  // timegm normalizes impossible dates instead of refusing them: 2023-02-30 turns into 2 March.
  // Comparing the day with the original catches this. Times before 1970 come out negative and are
  // refused too, which also covers the error value -1.
  std::tm check = t;
  const std::time_t seconds = ::timegm(&check);
  if (check.tm_mday != t.tm_mday || seconds < 0) return std::nullopt;
  return std::uint64_t(seconds);
}

// Goes back one calendar year in local time, not a fixed number of seconds. mktime normalizes the
// date, so 29 February 2024 leads to 1 March 2023.
std::uint64_t OneYearAgo() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_year -= 1;
  // Lets mktime work out whether daylight saving time applied on the earlier date, instead of
  // reusing today's setting.
  local.tm_isdst = -1;
  return std::uint64_t(std::mktime(&local));
}

Error TimeRefusal(const std::string& text) {
  return dvoutput::SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", text);
}

// The output file is opened last, so a mistyped flag leaves no new file behind.
MaybeError PreRun(EventListOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const std::optional<dvapi::EventSeverity> severity = ParseSeverity(o.severity);
  if (!severity)
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("Unknown severity: {}", o.severity));
  o.Severity = *severity;
  // The default window runs from one year ago until now. Each end is replaced separately, so
  // giving only --end-time keeps the default start.
  o.StartTime = OneYearAgo();
  if (cmd.Flags().Lookup("start-time")->changed()) {
    const std::optional<std::uint64_t> start = ParseUtc(o.start_time);
    if (!start) return dvoutput::OutputFailure(cmd, TimeRefusal(o.start_time));
    o.StartTime = *start;
  }
  o.EndTime = std::uint64_t(std::time(nullptr));
  if (cmd.Flags().Lookup("end-time")->changed()) {
    const std::optional<std::uint64_t> end = ParseUtc(o.end_time);
    if (!end) return dvoutput::OutputFailure(cmd, TimeRefusal(o.end_time));
    o.EndTime = *end;
  }
  if (!o.output.empty()) {
    Result<std::unique_ptr<common::ReplacingFile>> file = common::ReplacingFile::Open(
        o.output, {plat::host_path(dvlog::LogFilePath()).string(),
                   plat::host_path(dvutils::kEventCatalogue).string()});
    if (!file.ok()) return dvoutput::OutputFailure(cmd, *file.error);
    // Ownership passes to the options, and from here on a non-null file tells Run that the output
    // goes to a file.
    o.file = std::move(file.value);
  }
  return std::nullopt;
}

std::string SeverityName(dvapi::EventSeverity severity) {
  switch (severity) {
    case dvapi::EVS_INFO: return "INFO";
    case dvapi::EVS_WARN: return "WARNING";
    case dvapi::EVS_ERROR: return "ERROR";
    case dvapi::EVS_CRITICAL: return "CRITICAL";
    case dvapi::EVS_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

// "[<local time>][<severity>] <text>": the catalogue's template of the event's message
// version with the event's keys filled in; a legacy event (type 0) carries its text as
// "detail".
std::string ProcessMessage(const std::string& severity, std::uint64_t epoch,
                           std::uint64_t event_type,
                           const std::map<std::string, std::string>& keys,
                           std::uint64_t message_version, const Catalogue& catalogue) {
  // Stays empty when the type, the version or the detail key is not found. The event is still
  // listed then, with only its time and severity.
  std::string text;
  if (event_type == 0) {
    const auto detail = keys.find("detail");
    if (detail != keys.end()) text = detail->second;
  } else if (const auto entry = catalogue.find(std::to_string(event_type));
             entry != catalogue.end()) {
    // The catalogue is keyed by decimal text: type 12 with version 2 looks up "12" and then "2".
    const auto message = entry->second.messages.find(std::to_string(message_version));
    if (message != entry->second.messages.end())
      text = dvutils::ParseAndReplace(message->second, keys);
  }
  return "[" + dvoutput::LocalTimeText(std::int64_t(epoch)) + "][" + severity + "] " + text;
}

// Messages are made printable only here, on the way to the terminal or file. The rows keep the
// text as it was built.
void PrintListEventResult(cli::Command&, const std::vector<EventRow>& rows) {
  if (rows.empty()) std::fputs("No events can be listed\n", stderr);
  for (const EventRow& r : rows) std::printf("%s\n", common::PrintableText(r.Message).c_str());
}

// The catalogue is loaded before connecting, so a failure there costs no server call. Failures are
// reported here, and Run does not print them again.
Result<std::vector<EventRow>> ListEvents(const EventListOptions& o, cli::Command& cmd) {
  const Result<Catalogue> catalogue = dvutils::GetEventL10nMap();
  if (!catalogue.ok()) {
    std::fprintf(stderr, "Get Event List failed: %s\n", common::LoggedText(catalogue.error->message()).c_str());
    return dvoutput::OutputFailure(cmd, *catalogue.error);
  }
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return *client.error;
  dvapi::EventListRequest request;
  request.set_starttime(o.StartTime);
  request.set_endtime(o.EndTime);
  request.set_severity(o.Severity);
  dvapi::EventListReply reply;
  const grpc::Status status =
      client.value->EventList(api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  std::vector<EventRow> rows;
  for (const dvapi::EventInfo& e : reply.event_list()) {
    // Copies the reply's key map into the std::map type that ProcessMessage takes.
    const std::map<std::string, std::string> keys(e.event_keys().begin(), e.event_keys().end());
    const std::string severity = SeverityName(e.severity());
    rows.push_back({e.id(), e.epoch(), severity, e.message_version(), e.event_type(),
                    ProcessMessage(severity, e.epoch(), e.event_type(), keys,
                                   e.message_version(), catalogue.value)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const EventRow& a, const EventRow& b) {
    // The id settles equal times. Events (time 10, id 7), (9, 8) and (10, 3) come out with ids 8,
    // 3, 7.
    return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
  });
  return rows;
}

// With -o the file takes the place of the old one only once the page is in it; a refusal
// or failure leaves the old file and shows its result on the standard streams.
MaybeError Run(const EventListOptions& o, cli::Command& cmd) {
  // The rows are fetched before standard output is redirected, so errors from this step do not
  // land in the file.
  const Result<std::vector<EventRow>> rows = ListEvents(o, cmd);
  if (!rows.ok()) {
    if (o.file) o.file->Discard();
    return rows.error;
  }
  if (!o.file) {
    dvoutput::OutputCommandResult(cmd, std::nullopt, rows.value, PrintListEventResult);
    return std::nullopt;
  }
  if (MaybeError err = RedirectOutput(*o.file, o.output)) {
    o.file->Discard();
    // A failed dup2 leaves standard output as it was, so the failure can still be shown there.
    return dvoutput::OutputFailure(cmd, *err);
  }
  // Rows may still sit in the stdio buffer after printing, so the flush has to succeed before the
  // file is committed. If it fails, for example on a full disk, the new file is discarded and the
  // old one stays.
  const auto commit = [&o]() -> MaybeError {
    if (MaybeError err = dvoutput::FlushStandardOutput(o.output)) {
      o.file->Discard();
      return err;
    }
    return o.file->Commit();
  };
  return dvoutput::OutputCommittedResult(cmd, rows.value, PrintListEventResult, commit);
}

}  // namespace

std::unique_ptr<cli::Command> ListEventCommand() {
  auto options = std::make_shared<EventListOptions>();
  auto cmd = NounCommand("event", "ev", "List events", kExample);
  cmd->long_help = cmd->short_help;
  cli::FlagSet& flags = cmd->Flags();
  flags.String(&options->severity, "severity", 's', "",
               "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  // For both times PreRun checks whether the flag was given, not whether it is empty. An explicit
  // empty value is therefore refused as a bad datetime and does not fall back to the default.
  flags.String(&options->start_time, "start-time", 0, "",
               "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  flags.String(&options->end_time, "end-time", 0, "",
               "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  // Here emptiness decides, so an empty value acts as if no file was asked for.
  flags.String(&options->output, "output", 'o', "", "Output to a file");
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
