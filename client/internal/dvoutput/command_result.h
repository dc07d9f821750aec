// The end of every command: one result line on standard error, then the JSON record
// (--format json) or the command's page on standard output.
//
//   OutputCommandResult(command, error, records, PrintPhysicalDriveCreateResult);
//   // stderr: "Create physical drive successfully."   stdout (json): {"ErrorCode": 0, ...}
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/internal/cli/command.h"
#include "client/internal/dvoutput/errors.h"
#include "client/internal/dvoutput/json_text.h"

namespace dravoctl::dvoutput {

// The record of a finished command; only ErrorCode, ErrorMessage and Result reach JSON.
struct CommandResult {
  std::string Command;        // the parent's name in title case
  std::string ComponentType;  // the command's name, underscores as blanks
  std::string ComponentName;
  std::uint32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::optional<ordered_json> Result;  // none: null
  bool Color = false;
};

CommandResult MakeCommandResult(const cli::Command& command, const MaybeError& error,
                                std::optional<ordered_json> result);
// The result line: "<Command> <ComponentType> successfully." or "... failed: <message>".
// Here and in the item lines a control character of a name or message is escaped as in the
// log (common::LoggedText): a line end or a terminal control from a caller's word or a
// server's message cannot forge or hide a line.
std::string ResultLine(const CommandResult& result);
// {"ErrorCode": .., "ErrorMessage": .., "Result": ..}, indented by four blanks.
std::string ResultJson(const CommandResult& result);

// True when --format is "json".
bool JsonFormat();

// Writes the JSON record when --format is json, else calls `page` when there is one, then
// the result line (a failed write of standard output in place of success). What the page
// writes on standard error comes after the result line.
void OutputResult(const cli::Command& command, const MaybeError& error,
                  std::optional<ordered_json> result, const std::function<void()>& page);

inline void OutputCommandResult(const cli::Command& command, const MaybeError& error) {
  OutputResult(command, error, std::nullopt, nullptr);
}

// A refusal or a failed call: its result line (or JSON record), then the error to return.
inline Error OutputFailure(const cli::Command& command, Error error) {
  OutputResult(command, error, std::nullopt, nullptr);
  return error;
}

// With a result record (converted by its to_json) and the page printer that shows it.
template <class R>
void OutputCommandResult(cli::Command& command, const MaybeError& error, const R& result,
                         void (*printer)(cli::Command&, const R&)) {
  OutputResult(command, error, ordered_json(result),
               printer ? std::function<void()>([&] { printer(command, result); }) : nullptr);
}

// As OutputCommandResult for a page bound for a file: the page (or JSON record) first, then
// `commit`, then the result line, which says "successfully" only when the commit did.
// Returns the commit's error.
MaybeError OutputCommittedResult(const cli::Command& command, ordered_json result,
                                 const std::function<void()>& page,
                                 const std::function<MaybeError()>& commit);
template <class R>
MaybeError OutputCommittedResult(cli::Command& command, const R& result,
                                 void (*printer)(cli::Command&, const R&),
                                 const std::function<MaybeError()>& commit) {
  return OutputCommittedResult(command, ordered_json(result),
                               [&] { printer(command, result); }, commit);
}

// Flushes standard output; a write that failed on the way reads "write <name>: <cause>".
MaybeError FlushStandardOutput(const std::string& name);
// True once a result line has reported that failure.
bool StdoutFailureShown();

// One item line: "<Command> <ComponentType>[ <name>] successfully." or "... failed: <msg>".
// Returns the error given.
MaybeError PrintCommandResult(const cli::Command& command, const MaybeError& error,
                              const std::string& name);

template <class... A>
Error PrintSyntaxError(const cli::Command& command, fmt::format_string<A...> format, A&&... args) {
  Error error = SyntaxError(format, std::forward<A>(args)...);
  PrintCommandResult(command, error, "");
  return error;
}
template <class... A>
Error PrintOperationCanceled(const cli::Command& command, fmt::format_string<A...> format,
                             A&&... args) {
  Error error = CanceledError(format, std::forward<A>(args)...);
  PrintCommandResult(command, error, "");
  return error;
}
template <class... A>
Error PrintGeneralError(const cli::Command& command, fmt::format_string<A...> format, A&&... args) {
  Error error = GeneralError(format, std::forward<A>(args)...);
  PrintCommandResult(command, error, "");
  return error;
}

}  // namespace dravoctl::dvoutput
