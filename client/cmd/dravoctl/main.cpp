// dravoctl: the command-line management client. One management action per run.
#include "client/internal/dvlog/logger.h"
#include "client/internal/subcmd/root.h"

int main(int argc, char** argv) {
  using namespace dravoctl;
  dvlog::New();
  cli::Command& root = subcmd::RootCommand();
  const cli::Args words(argv, argv + argc);
  if (subcmd::CheckFirstArg(root, cli::Args(words.begin() + 1, words.end())))
    subcmd::Execute(root, words);
  dvlog::Free();
  return 0;
}
