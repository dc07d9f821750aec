// dravo-sim: drives the simulated machine that a running dravo_server uses,
// through the control socket under the machine's root folder.
//
//   dravo-sim root                      the root folder
//   dravo-sim install                   lays out this build's product on the machine
//   dravo-sim start-service <name> [args...]
//                                       starts an installed service as the service control
//                                       manager does, the args after those of its image
//                                       path ("-p 50100"); prints its process id
//   dravo-sim power-cut                 the power goes off: an armed process is killed
//                                       and the writes no flush covered kept or lost
//   dravo-sim help                      these and the machine's commands
//   dravo-sim <command> [words...]      one request to the machine
//
// Exit code 0 when the machine answered "ok", 1 when it refused the request
// (its reason on standard error), 2 when no machine could be reached or the
// command line is empty. root, install, start-service, power-cut and help need no
// running machine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/control/control_commands.h"
#include "platform/sim/control/control_protocol.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/sim/services/service_program.h"
#include "platform/sim/sim_root.h"

namespace {

// The server process reads and writes the file, so it gets the absolute path.
void make_file_absolute(std::vector<std::string>& words) {
  const std::string& command = words.front();
  if ((command == "vd-read" || command == "vd-write" || command == "vd-verify") && words.size() > 1)
    words.back() = std::filesystem::absolute(words.back()).string();
}

// The build's own files, named by the build (see CMakeLists.txt).
int install_build_product() {
  const sim::ProductFiles files{DRAVO_SIM_CATALOGUE_FILE, {DRAVO_SIM_SERVER_PROGRAM, DRAVO_SIM_CLIENT_PROGRAM}};
  std::string error;
  if (sim::install_product(files, &error) < 0 || sim::install_led_conf(DRAVO_SIM_LED_CONF_DIR, &error) < 0) {
    std::fprintf(stderr, "dravo-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", sim::product_dir().c_str());
  return 0;
}

// The service runs on after the tool has ended, as one the service control manager started.
int start_service(const std::string& name, const std::vector<std::string>& extra_args) {
  sim::ServiceProgram program;
  if (const int rc = sim::start_service_program(name, extra_args, program); rc < 0) {
    std::fprintf(stderr, "dravo-sim: cannot start service %s: %s\n", name.c_str(),
                 rc == -ENOENT ? "not installed" : std::strerror(-rc));
    return 1;
  }
  std::printf("%d\n", static_cast<int>(program.release()));
  return 0;
}

// Needs no socket: the armed process may have died already, by a crash knob.
int cut_power() {
  sim::PowerCutResult result;
  std::string error;
  if (sim::cut_power(sim::root_dir(), &result, &error) < 0) {
    std::fprintf(stderr, "dravo-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%u unflushed writes kept, %u lost\n", result.kept, result.lost);
  return 0;
}

// Answered here, so that a newcomer reads it before any server runs.
int print_help() {
  std::printf("usage: dravo-sim <command> [words...]\n"
              "  root                                   the machine's root folder\n"
              "  install                                lays out this build's product on the machine\n"
              "  start-service <name> [args...]         starts an installed service (\"-p 50100\")\n"
              "  power-cut                              cuts the power of a process armed with power-cut arm\n"
              "a running dravo_server's machine answers the others:\n");
  for (const char* line : sim::kControlUsage) std::printf("  %s\n", line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "root") == 0) {
    std::printf("%s\n", sim::root_dir().c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "install") == 0) return install_build_product();
  if (argc >= 3 && std::strcmp(argv[1], "start-service") == 0)
    return start_service(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc == 2 && std::strcmp(argv[1], "help") == 0) return print_help();
  if (argc == 2 && std::strcmp(argv[1], "power-cut") == 0) return cut_power();
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: dravo-sim root | install | start-service <name> [args...] | <command> [words...]  (dravo-sim help lists the commands)\n");
    return 2;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  make_file_absolute(words);
  std::vector<std::string> answer;
  std::string error;
  if (!sim::control::send_request(sim::root_dir(), words, &answer, &error)) {
    std::fprintf(stderr, "dravo-sim: %s\n", error.c_str());
    return 2;
  }
  for (std::size_t i = 0; i + 1 < answer.size(); ++i) std::printf("%s\n", answer[i].c_str());
  const std::string& status = answer.back();
  if (status == sim::control::kOk) return 0;
  std::fprintf(stderr, "dravo-sim: %s\n", status.substr(std::strlen(sim::control::kErrorPrefix)).c_str());
  return 1;
}
