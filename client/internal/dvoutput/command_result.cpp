#include "client/internal/dvoutput/command_result.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/internal/cli/settings.h"
#include "client/internal/dvoutput/command_names.h"
#include "client/pkg/common/printable_text.h"

namespace dravoctl::dvoutput {

namespace {

std::string Outcome(const MaybeError& error) {
  if (!error) return " successfully.";
  return " failed: " + common::LoggedText(ExtractCodeMessage(error).message);
}

void PrintResultLine(const CommandResult& record) {
  std::fprintf(stderr, "%s\n", ResultLine(record).c_str());
  std::fflush(stderr);
}

// The cause of the first failed flush of standard output: stdio drops the bytes it could not
// write, so a later flush succeeds and the cause would be lost.
int& StdoutError() {
  static int error = 0;
  return error;
}

void FlushStdout() {
  if (std::fflush(stdout) != 0 && StdoutError() == 0) StdoutError() = errno;
}

// A cause stdio forgot: a pipe whose reader has gone still says so.
int LostStdoutError() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) ? EPIPE : EIO;
}

bool& StdoutFailureShownFlag() {
  static bool shown = false;
  return shown;
}

// Runs `page` with what it writes on standard error held back and returns that text, so the
// result line can follow the page's standard output and still lead on standard error.
std::string HoldingStandardError(const std::function<void()>& page) {
  char* held = nullptr;
  size_t size = 0;
  FILE* const memory = ::open_memstream(&held, &size);
  if (!memory) {
    page();
    return "";
  }
  FILE* const real = stderr;
  stderr = memory;
  page();
  stderr = real;
  std::fclose(memory);
  std::string text(held, size);
  std::free(held);
  return text;
}

// The JSON record with --format json, else the page, if any.
void PrintResultBody(const CommandResult& record, const std::function<void()>& page) {
  if (JsonFormat()) {
    std::fprintf(stdout, "%s\n", ResultJson(record).c_str());
  } else if (page) {
    page();
  }
  FlushStdout();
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
         (result.ErrorCode == 0 ? " successfully." : " failed: " + common::LoggedText(result.ErrorMessage));
}

std::string ResultJson(const CommandResult& result) {
  ordered_json record;
  record["ErrorCode"] = result.ErrorCode;
  record["ErrorMessage"] = result.ErrorMessage;
  record["Result"] = result.Result ? *result.Result : ordered_json(nullptr);
  return EncodeJson(record);
}

bool JsonFormat() { return cli::Settings::Global().GetString("format") == "json"; }

// The page first: "successfully" only once it has reached its reader (a full disk or a closed
// pipe makes the result line the write failure).
void OutputResult(const cli::Command& command, const MaybeError& error,
                  std::optional<ordered_json> result, const std::function<void()>& page) {
  const bool has_result = result.has_value();
  CommandResult record = MakeCommandResult(command, error, std::move(result));
  std::string held;
  std::function<void()> body;
  if (has_result && page) body = [&] { held = HoldingStandardError(page); };
  PrintResultBody(record, body);
  if (const MaybeError unwritten = FlushStandardOutput("standard output"); unwritten && !error) {
    record = MakeCommandResult(command, unwritten, std::nullopt);
    StdoutFailureShownFlag() = true;
  }
  PrintResultLine(record);
  std::fwrite(held.data(), 1, held.size(), stderr);
  std::fflush(stderr);
}

MaybeError OutputCommittedResult(const cli::Command& command, ordered_json result,
                                 const std::function<void()>& page,
                                 const std::function<MaybeError()>& commit) {
  PrintResultBody(MakeCommandResult(command, std::nullopt, std::move(result)), page);
  const MaybeError error = commit();
  PrintResultLine(MakeCommandResult(command, error, std::nullopt));
  return error;
}

MaybeError FlushStandardOutput(const std::string& name) {
  FlushStdout();
  if (!std::ferror(stdout)) return std::nullopt;
  return Error::Plain("write " + name + ": " +
                      std::strerror(StdoutError() ? StdoutError() : LostStdoutError()));
}

bool StdoutFailureShown() { return StdoutFailureShownFlag(); }

MaybeError PrintCommandResult(const cli::Command& command, const MaybeError& error,
                              const std::string& name) {
  std::string line = CommandTitle(command) + " " + ComponentType(command);
  if (!name.empty()) line += " " + common::LoggedText(name);
  std::fprintf(stderr, "%s%s\n", line.c_str(), Outcome(error).c_str());
  return error;
}

}  // namespace dravoctl::dvoutput
