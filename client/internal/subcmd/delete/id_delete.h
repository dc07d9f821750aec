// What the deletes of several ids share: the command with its completion of the existing
// ids, and its end, which reports the ids the server deleted and a record per failed one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "client/internal/cli/command.h"
#include "client/internal/subcmd/delete/id_completion.h"
#include "client/internal/subcmd/noun_command.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::subcmd {

struct IdDeleteNames {
  const char* item;            // "DG": the item lines name DG0, DG1, ...
  const char* successful_key;  // "SuccessfulDgIds"
  const char* failed_key;      // "FailedDgIds"
  const char* partial;         // the error when any id failed
};

// The partial error when any id failed, then the JSON record under the noun's keys or one
// item line per id; `ids` as the command asked for them. Returns the error or none.
MaybeError OutputIdDeleteResult(
    cli::Command& cmd, const IdDeleteNames& names, const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed);

// `delete <use>`: its long help is its short help as written, and it completes the ids
// `existing` lists that are not typed yet.
template <class Options>
std::unique_ptr<cli::Command> IdDeleteCommand(
    const std::string& use, const std::string& alias, const std::string& short_help,
    const std::string& example, MaybeError (*pre_run)(Options&, cli::Command&, const cli::Args&),
    MaybeError (*run)(const Options&, cli::Command&), std::vector<std::string> (*existing)()) {
  auto command = NounCommand(use, alias, short_help, example);
  command->long_help = short_help;
  BindHooks(*command, std::make_shared<Options>(), pre_run, run);
  command->completion = [existing](cli::Command&, const cli::Args& args, const std::string& typed) {
    return RemainingIds(existing(), args, typed);
  };
  return command;
}

}  // namespace dravoctl::subcmd
