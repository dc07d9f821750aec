// dravo_server entry point: the process cleaner and singleton lock, the
// logger, the banner, then the verb.
#include <strings.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/paths.h"
#include "platform/win32_console.h"
#include "server/core/process_singletons.h"
#include "server/host/console_ctrl_handler.h"
#include "server/host/server_logger.h"
#include "server/host/server_run.h"
#include "server/host/service_status.h"
#include "server/host/stdout_log_file.h"
#include "server/hw/sys/install_paths.h"

namespace {

// Before main: from here on the standard-output handle is the stdout log.
const StdoutLogFile stdout_log_file(get_stdout_log_path());

int run_in_console() {
  if (!plat::SetConsoleCtrlHandler(ConsoleCtrlHandler, plat::TRUE)) {
    spdlog::error("Failed to set control handler");
    return 1;
  }
  set_console_mode(true);
  ReportServiceStatus(plat::SERVICE_START_PENDING, 0, 0);
  return RunServer();
}

int act_on_verb(const char* verb) {
  if (strcasecmp(verb, "-v") == 0) {
    std::printf("%s\n", DRAVO_VERSION_TEXT);
    return 0;
  }
  if (strcasecmp(verb, "debug") == 0) return run_in_console();
  std::fprintf(stderr, "dravo_server: only -v and debug are available in this build\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = create_process_singletons(); rc < 0) return rc;
  setup_server_logger(plat::host_path(get_log_file_path()).string());
  shutdown_cleaner().Push(shutdown_server_logger);
  spdlog::error("========DravoServer startup!========");

  const int exit_code = act_on_verb(argc > 1 ? argv[1] : "");

  release_process_singletons();
  return exit_code;
}
