// `edit config sed <GUID>` (the key typed without echo) and `edit config sed file <name>`.
// Key texts live only in the request: never printed, never logged.
#include "client/internal/dvoutput/command_result.h"
#include "proto/device_guid.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/edit/edit.h"
#include "client/internal/subcmd/edit/hidden_input.h"
#include "client/internal/subcmd/edit/sed_key_file.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/internal/subcmd/result_line_call.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/utf8_text.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Add single SED key for <NQN/WWID>
    dravoctl edit config sed <NQN/WWID>

  # Import batched SED NQN/WWID,KEY from file
    dravoctl edit config sed file <filename>
    file content format:
    <NQN1/WWID1>, <KEY1>
    <NQN1/WWID1>, <KEY2>
    ...
    <NQNn/WWIDn>, <KEYn>)";

struct Options {
  dvapi::ConfigEditRequest request;
};

// Prints the failure through OutputFailure and returns the result, so each check in PreRun can
// refuse in one statement.
MaybeError Refuse(cli::Command& cmd, Error error) { return dvoutput::OutputFailure(cmd, error); }

// Checks the words and builds the whole request, so Run has nothing left to do but send it. The
// order of the checks decides which message the operator sees: `edit config foo` has too few words
// as well, yet it is told that the config is unknown.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return Refuse(cmd, dvoutput::SyntaxError("{}", m));
  if (args[0] != "sed") return Refuse(cmd, dvoutput::NonExistError("Unknown config:  {}", args[0]));
  if (const std::string m = common::MinArgs(args, 2); !m.empty())
    return Refuse(cmd, dvoutput::SyntaxError("{}", m));
  // Run sends this same object, so it starts from an empty request here and no key from an earlier
  // fill can remain in it.
  o.request.Clear();
  o.request.set_type(dvapi::CT_SED);
  dvapi::SedConfig* keys = o.request.mutable_sed_conf();
  // The word "file" is matched before any GUID check, so it is never taken for a GUID.
  if (args[1] == "file") {
    if (const std::string m = common::ExactArgs(args, 3); !m.empty())
      return Refuse(cmd, dvoutput::SyntaxError("{}", m));
    if (const MaybeError err = ReadSedKey(args[2], *keys))
      return Refuse(cmd, dvoutput::SyntaxError("{}: {}", err->message(), args[2]));
    return std::nullopt;
  }
  if (const std::string m = common::ExactArgs(args, 2); !m.empty())
    return Refuse(cmd, dvoutput::SyntaxError("{}", m));
  // The GUID passes all its checks before the prompt, so nobody types a key for a GUID that is
  // then refused.
  if (!common::IsValidGUID(args[1]))
    return Refuse(cmd, dvoutput::GeneralError("Invalid GUID: {}", args[1]));
  if (const std::string m = common::CheckUtf8("GUID", args[1]); !m.empty())
    return Refuse(cmd, dvoutput::SyntaxError("{}", m));
  if (!dvapi::IsDeviceGuid(args[1]))
    return Refuse(cmd, dvoutput::GeneralError("Invalid GUID: {}", args[1]));
  const Result<std::string> key = ReadHiddenLine("Enter Key: ");
  if (!key.ok()) return Refuse(cmd, dvoutput::SyntaxError("Failed to read key"));
  // An empty key would replace the drive's own, and a locked drive would stay locked.
  if (key.value.empty()) return Refuse(cmd, dvoutput::SyntaxError("Empty key for {}", args[1]));
  // The message leaves the key out. A key that passes is stored under its GUID as range 0, the
  // same place ReadSedKey uses for a key from a file.
  if (!common::IsUtf8(key.value)) return Refuse(cmd, dvoutput::SyntaxError("Key is not UTF-8 text"));
  (*(*keys->mutable_key_map())[args[1]].mutable_range_key())[0] = key.value;
  return std::nullopt;
}

// Every word after the GUID, or after "file <name>": a key typed on the command line by
// mistake must not reach the log.
cli::Args KeyWords(const cli::Args& args) {
  if (args.size() < 2 || args[0] != "sed") return {};
  // `sed <GUID> K` gives 2 and returns {K}; `sed file keys.txt K` gives 3 and also returns {K},
  // leaving the file name out.
  const size_t first = args[1] == "file" ? 3 : 2;
  // Without this check, `sed file` alone (two words, first = 3) would build a range that starts
  // past the end.
  if (args.size() <= first) return {};
  return cli::Args(args.begin() + long(first), args.end());
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  return ResultLineCall<dvapi::ConfigEditReply>(cmd, [&](auto& c, auto* ctx, auto* reply) {
    return c.ConfigEdit(ctx, o.request, reply);
  });
}

}  // namespace

std::unique_ptr<cli::Command> EditConfigCommand() {
  // Shared by both hooks: PreRun writes the request and Run reads it.
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("config <config_name> <value>", "conf", "Edit a global config", kExample);
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run);
  cmd->secret_args = KeyWords;
  return cmd;
}

}  // namespace dravoctl::subcmd
