#include "client/internal/dvoutput/command_result.h"

#include <cstdio>

#include "client/internal/cli/settings.h"
#include "client/internal/dvoutput/command_names.h"

namespace dravoctl::dvoutput {

namespace {

std::string Outcome(const MaybeError& error) {
  if (!error) return " successfully.";
  return " failed: " + ExtractCodeMessage(error).message;
}

}  // namespace

CommandResult MakeCommandResult(const cli::Command& command, const MaybeError& error,
                                std::optional<ordered_json> result) {
  const CodeMessage cm = ExtractCodeMessage(error);
  return CommandResult{CommandTitle(command),
                       ComponentType(command),
                       "",
                       cm.code,
                       cm.message,
                       std::move(result),
                       false};
}

std::string ResultLine(const CommandResult& result) {
  return result.Command + " " + result.ComponentType +
         (result.ErrorCode == 0 ? " successfully." : " failed: " + result.ErrorMessage);
}

std::string ResultJson(const CommandResult& result) {
  ordered_json record;
  record["ErrorCode"] = result.ErrorCode;
  record["ErrorMessage"] = result.ErrorMessage;
  record["Result"] = result.Result ? *result.Result : ordered_json(nullptr);
  return EncodeJson(record);
}

bool JsonFormat() { return cli::Settings::Global().GetString("format") == "json"; }

void OutputResult(const cli::Command& command, const MaybeError& error,
                  std::optional<ordered_json> result, const std::function<void()>& page) {
  const bool has_result = result.has_value();
  const CommandResult record = MakeCommandResult(command, error, std::move(result));
  std::fprintf(stderr, "%s\n", ResultLine(record).c_str());
  std::fflush(stderr);
  if (JsonFormat()) {
    std::fprintf(stdout, "%s\n", ResultJson(record).c_str());
  } else if (has_result && page) {
    page();
  }
  std::fflush(stdout);
}

MaybeError PrintCommandResult(const cli::Command& command, const MaybeError& error,
                              const std::string& name) {
  std::string line = CommandTitle(command) + " " + ComponentType(command);
  if (!name.empty()) line += " " + name;
  std::fprintf(stderr, "%s%s\n", line.c_str(), Outcome(error).c_str());
  return error;
}

}  // namespace dravoctl::dvoutput
