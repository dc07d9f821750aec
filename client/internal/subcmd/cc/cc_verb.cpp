/*
 * Builds a consistency-check verb around its single noun and gives the verb the shared CommonCheck
 * pre-run. The noun is moved in, so the returned verb owns it and the caller's pointer is empty
 * afterwards.
 */
#include "client/internal/subcmd/cc/cc_verb.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

std::unique_ptr<cli::Command> CCVerb(const std::string& name, const std::string& short_help,
                                     const std::string& example,
                                     std::unique_ptr<cli::Command> noun) {
  auto verb = std::make_unique<cli::Command>(name);
  verb->short_help = short_help;
  verb->long_help = short_help + ".";
  verb->example = example;
  verb->persistent_pre_run = dvutils::CommonCheck;
  verb->AddCommand(std::move(noun));
  return verb;
}

}  // namespace dravoctl::subcmd
