// dravo_server entry point: the process cleaner and singleton lock, the
// logger, the banner, then the verb.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "platform/paths.h"
#include "platform/win32_console.h"
#include "server/base/process_singletons.h"
#include "server/host/console_ctrl_handler.h"
#include "server/host/server_logger.h"
#include "server/host/server_run.h"
#include "server/host/service_host.h"
#include "server/host/service_install.h"
#include "server/host/service_status.h"
#include "server/host/stdout_log_file.h"
#include "server/hw/sys/install_paths.h"

namespace {

constexpr int kUsageExitCode = 2;
constexpr const char* kUsage =
    "usage: dravo_server [install | uninstall | debug | -p <port> | -v]\n"
    "  (none)     run as the service DravoServer, started by the service control manager\n"
    "  -p <port>  the same on another port than 50056\n"
    "  install    install the service DravoServer\n"
    "  uninstall  remove the service DravoServer\n"
    "  debug      run in this console on port 50056 (Ctrl-C stops)\n"
    "  -v         print the version\n";

// Before main: from here on the standard-output handle is the stdout log.
StdoutLogFile stdout_log_file(get_stdout_log_path());

// The handler is installed before the server runs, so Ctrl-C is covered from the start. Console
// mode is set before the first status report, and RunServer's result becomes the exit code.
int run_in_console() {
  if (!plat::SetConsoleCtrlHandler(ConsoleCtrlHandler, plat::TRUE)) {
    spdlog::error("Failed to set control handler");
    return 1;
  }
  set_console_mode(true);
  ReportServiceStatus(plat::SERVICE_START_PENDING, 0, 0);
  return RunServer();
}

// As atoi reads it: leading blanks and a sign allowed, no number gives 0.
int port_number(const char* text) {
  // strtol saturates at the limits of long, which may be wider than int, so the value is clamped
  // before the cast: 3000000000 becomes INT_MAX. No port range is checked here.
  const long value = std::strtol(text, nullptr, 10);
  return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Verbs match in any letter case, and arguments beyond those a verb needs are ignored. "-p"
// without a number matches nothing below and ends in the usage text with exit code 2.
int act_on_verb(int argc, char** argv) {
  if (argc < 2) return RunServiceDispatcher();
  const char* verb = argv[1];
  if (strcasecmp(verb, "-p") == 0 && argc > 2) {
    // The port must be set before the dispatcher starts, since that call runs the service.
    set_server_port(port_number(argv[2]));
    return RunServiceDispatcher();
  }
  if (strcasecmp(verb, "install") == 0) {
    if (InstallService() < 0) return 1;
    spdlog::info("Dravo service installed");
    return 0;
  }
  if (strcasecmp(verb, "uninstall") == 0) {
    if (UninstallService() < 0) return 1;
    spdlog::info("Dravo service uninstalled");
    return 0;
  }
  if (strcasecmp(verb, "-v") == 0) {
    std::printf("%s\n", DRAVO_VERSION_TEXT);
    return 0;
  }
  if (strcasecmp(verb, "debug") == 0) return run_in_console();
  std::fputs(kUsage, stderr);
  return kUsageExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the logger is set up, so a process that fails here returns the negative code
  // without opening the server log.
  if (const int rc = create_process_singletons(); rc < 0) return rc;
  setup_server_logger(plat::host_path(get_log_file_path()).string());
  shutdown_cleaner().Push(shutdown_server_logger);
  spdlog::error("========DravoServer startup!========");

  // The exit code is held so that the singletons are released after the verb, whether it succeeded
  // or failed.
  const int exit_code = act_on_verb(argc, argv);

  release_process_singletons();
  return exit_code;
}
