// dravoctl: the command-line management client. One management action per run.
#include <csignal>

#include "client/internal/dvlog/logger.h"
#include "client/internal/dvoutput/standard_descriptors.h"
#include "client/internal/subcmd/root.h"

int main(int argc, char** argv) {
  using namespace dravoctl;
  // A write into a pipe nobody reads fails with EPIPE and is reported as a failed write, not
  // a death by signal. A handler, not SIG_IGN: the programs dravoctl starts get the default.
  std::signal(SIGPIPE, [](int) {});
  dvoutput::FillClosedStandardDescriptors();  // before the log or a socket takes their numbers
  dvlog::New();
  cli::Command& root = subcmd::RootCommand();
  const cli::Args words(argv, argv + argc);
  if (subcmd::CheckFirstArg(root, cli::Args(words.begin() + 1, words.end())))
    subcmd::Execute(root, words);
  subcmd::ExitProcess(0);
}
