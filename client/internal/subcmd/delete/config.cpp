// `delete config led`, `delete config sed <GUID>` and `delete config sed all` (after the
// operator types the confirmation phrase).
#include <iostream>

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/utf8_text.h"

namespace dravoctl::subcmd {

namespace {

// The prompt, the comparison and the refusal message all use this constant, so the text asked for
// and the text accepted cannot drift apart.
constexpr char kPhrase[] = "GFRFWPELRFSVYHZR";
// Sent in the request's flags only on the `all` path, where no GUID is set.
constexpr std::uint32_t kAllSedKeys = 1;
constexpr char kExample[] =
    "  # Delete a SED key\n    dravoctl delete config sed <GUID>\n"
    "  # Delete all SED key\n    dravoctl delete config sed all";

struct Options {
  dvapi::ConfigDeleteRequest request;
};

// One line of standard input without carriage returns and line feeds at its ends.
std::string ReadConfirmation() {
  std::string line;
  std::getline(std::cin, line);
  // Trims both ends: "ABC\r" has first 0 and last 2, so substr takes 2 - 0 + 1 = 3 characters.
  // Blanks are kept and count in the comparison.
  const size_t first = line.find_first_not_of("\r\n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of("\r\n") - first + 1);
}

MaybeError Refuse(cli::Command& cmd, const std::string& message) {
  return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", message));
}

// Builds the whole request here, so Run only has to send it. Refuse ends each rejected path before
// anything is sent.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, m);
  // Drops any type, GUID or flags left in the shared options before the new ones are set.
  o.request.Clear();
  if (args[0] == "led") {
    if (const std::string m = common::ExactArgs(args, 1); !m.empty()) return Refuse(cmd, m);
    o.request.set_type(dvapi::CT_LED);
    return std::nullopt;
  }
  if (args[0] != "sed") return Refuse(cmd, "Config not found: " + args[0]);
  // Must come before args[1] is read below, since so far only one argument is certain.
  if (const std::string m = common::ExactArgs(args, 2); !m.empty()) return Refuse(cmd, m);
  o.request.set_type(dvapi::CT_SED);
  dvapi::SedDeleteRequest* sed = o.request.mutable_sed_req();
  if (args[1] == "all") {
    // On standard error: standard output holds the page or the JSON record alone.
    std::fprintf(stderr, "Do you really want to delete all SED key?\nRepeat %s to continue: ",
                 kPhrase);
    // The prompt ends without a newline, so it is flushed before the read starts to wait.
    std::fflush(stderr);
    // The match is exact. An empty line or the end of input gives "", which differs from the
    // phrase and so cancels the deletion.
    if (ReadConfirmation() != kPhrase)
      return Refuse(cmd, std::string("Input text does not match ") + kPhrase);
    sed->set_flags(kAllSedKeys);
    return std::nullopt;
  }
  if (!common::IsValidGUID(args[1])) return Refuse(cmd, "Invalid GUID: " + args[1]);
  if (const std::string m = common::CheckUtf8("GUID", args[1]); !m.empty()) return Refuse(cmd, m);
  sed->set_guid(args[1]);
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  return ResultLineCall<dvapi::ConfigDeleteReply>(cmd, [&](auto& c, auto* ctx, auto* reply) {
    return c.ConfigDelete(ctx, o.request, reply);
  });
}

}  // namespace

std::unique_ptr<cli::Command> DeleteConfigCommand() {
  return ConfigNounCommand("Delete a global config", kExample, PreRun, Run);
}

}  // namespace dravoctl::subcmd
