// `describe config <led|sed>`: the LED settings as YAML (on standard error, the command's
// print channel) or the GUIDs that have SED keys.
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/describe/led_config.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/printable_text.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

constexpr char kExample[] =
    "  # Describe LED config\n  dravoctl describe config led\n\n"
    "  # Describe SED key\n  dravoctl describe config sed";

struct Options {
  // Only a starting value: each path through PreRun that succeeds sets the type again.
  dvapi::ConfigType type = dvapi::CT_LED;
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  if (const std::string m = common::MaxArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // Names are matched exactly, and anything else is refused here, so Run has just two types to
  // tell apart.
  if (args[0] == "led")
    o.type = dvapi::CT_LED;
  else if (args[0] == "sed")
    o.type = dvapi::CT_SED;
  else
    return dvoutput::OutputFailure(cmd, dvoutput::NonExistError("Unknown config: {}", args[0]));
  return std::nullopt;
}

void PrintLedConf(cli::Command&, const LedConfigYaml& led) {
  const std::string yaml = LedConfigYamlText(led);
  // Empty text prints nothing at all, not even the blank line that otherwise follows the settings.
  if (!yaml.empty()) std::fprintf(stderr, "%s\n\n", yaml.c_str());
}

struct SedResult {
  std::vector<std::string> guids;
};

void to_json(ordered_json& j, const SedResult& r) {
  // Starts from an explicit object so that a reply without keys becomes {}. A default value would
  // be written as null.
  j = ordered_json::object();
  // The key is left out when there are no GUIDs, so a reader of the JSON must treat a missing
  // "guids" as an empty list.
  if (!r.guids.empty()) j["guids"] = r.guids;
}

void PrintSedConf(cli::Command&, const SedResult& r) {
  // The count is printed for zero as well, as "Totally 0 SED keys."; only the list heading is then
  // skipped.
  std::printf("Totally %zu SED keys.\n", r.guids.size());
  if (r.guids.empty()) return;
  std::printf("Device GUIDs:\n");
  for (const std::string& guid : r.guids)
    std::printf("    %s\n", common::PrintableText(guid).c_str());
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::ConfigDescribeRequest request;
  request.set_type(o.type);
  dvapi::ConfigDescribeReply reply;
  const grpc::Status status = client.value->ConfigDescribe(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  // The branch follows the type that was asked for, not what the reply contains, so one request
  // type maps to one form of output.
  if (o.type == dvapi::CT_LED) {
    dvoutput::OutputCommandResult(cmd, std::nullopt, ConvertLedConf(reply.led_conf()),
                                  PrintLedConf);
  } else {
    // Copies the GUIDs out of the reply into a plain vector that both to_json and PrintSedConf can
    // use.
    const SedResult sed{{reply.sed_reply().guids().begin(), reply.sed_reply().guids().end()}};
    dvoutput::OutputCommandResult(cmd, std::nullopt, sed, PrintSedConf);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> DescribeConfigCommand() {
  return ConfigNounCommand("Describe config information", kExample, PreRun, Run);
}

}  // namespace dravoctl::subcmd
