/*
 * Starts a small probe executable as a simulated service and checks how its start-up succeeds or
 * fails, then checks how an image path is split into words. The fixture registers the probe in a
 * fresh root; the probe leaves its arguments in a file there, which is read back after the process
 * has ended.
 */
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/paths.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/services/service_program.h"
#include "platform/win32_types.h"

namespace {

class ServiceProgram : public sim_test::FreshRoot {
 protected:
  void install_probe(const std::string& image_arguments) {
    sim::ServiceRecord record;
    record.name = "DravoProbe";
    // The quotes keep a path with spaces as one word. The arguments follow with no separator
    // added, so image_arguments must bring its own leading space.
    record.binary_path = "\"" DRAVO_SIM_SERVICE_PROBE "\"" + image_arguments;
    ASSERT_EQ(sim::add_service(record), 0);
  }

  std::string probe_args() const {
    std::ifstream in(root_ / "probe_args");
    std::string text;
    std::getline(in, text);
    return text;
  }
};

TEST_F(ServiceProgram, StartedThroughTheServiceControlManagerItsDispatcherConnects) {
  install_probe(" --from-image");
  sim::ServiceProgram program;
  ASSERT_EQ(sim::start_service_program("dravoprobe", {"-p", "50100"}, program), 0);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(probe_args(), "--from-image -p 50100");
}

TEST_F(ServiceProgram, StartedFromAConsoleItsDispatcherFailsWith1063) {
  const int status = std::system(DRAVO_SIM_SERVICE_PROBE " debug");
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status keeps only its low 8 bits, so 1063 arrives as 1063 - 4 * 256 = 39.
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
}

TEST_F(ServiceProgram, AServiceThatIsNotInstalledDoesNotStart) {
  sim::ServiceProgram program;
  EXPECT_EQ(sim::start_service_program("DravoProbe", {}, program), -ENOENT);
  EXPECT_FALSE(program.running());
}

TEST(ImageCommandLine, SplitsTheProgramAndItsArguments) {
  ::setenv("DRAVO_SIM_ROOT", "/srv/machine", 1);
  struct Case { const char* image; std::vector<std::string> words; };
  const Case cases[] = {
      {R"("/opt/my dir/server" -p 1)", {"/opt/my dir/server", "-p", "1"}},
      {"/opt/server", {"/opt/server"}},
      {R"(  "C:\Program Files\Ostrevo\dravo_server.exe")",
       {"/srv/machine/C/Program Files/Ostrevo/dravo_server.exe"}},
      {R"(C:\dravo.exe  a   b)", {"/srv/machine/C/dravo.exe", "a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::image_command_line(c.image), c.words) << c.image;
}

}  // namespace
