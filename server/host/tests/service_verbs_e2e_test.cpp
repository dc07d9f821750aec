// The real dravo_server's service verbs on a fresh simulated machine: install
// and uninstall against the service database, a console start without a verb,
// the usage, and a service start by `dravo-sim start-service` on the test's
// own port (test_port.h).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/services/event_log.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/testing/fresh_root.h"
#include "platform/win32_service.h"
#include "server/host/api_probe.h"
#include "server/host/tests/server_process.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/started_service.h"
#include "server/host/tests/test_port.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  int exit_code;
  std::string out;
};

// Runs `command` through the shell; its exit code and what it wrote to standard output.
Outcome run_shell(const std::string& command) {
  // The code stays -1 when the shell cannot be started, a value that no test expects.
  Outcome result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  // A line longer than the buffer arrives in pieces, which are joined again in the result.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) result.out += buffer;
  const int status = ::pclose(pipe);
  // pclose gives a wait status and not an exit code, so it has to be unpacked; an end by signal
  // becomes -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The arguments pass through the shell, so a blank inside one needs quotes. Standard error is
// dropped, which leaves the program's own standard output to compare exactly.
Outcome server(const std::string& args) {
  return run_shell(std::string(DRAVO_SERVER_PROGRAM) + " " + args + " 2>/dev/null");
}
Outcome tool(const std::string& args) {
  return run_shell(std::string(DRAVO_SIM_TOOL) + " " + args + " 2>/dev/null");
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test begins with the product installed on the fresh machine but without the service, so a
// test that needs the service runs the install verb itself.
class ServiceVerbs : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_EQ(tool("install").exit_code, 0);
  }
  const int port_ = host_test::test_port();
  host_test::PortLock port_lock_{port_};
  // Declared last and so destroyed first: a server still running is killed before the port's lock
  // is given up.
  host_test::StartedService service_;
};

TEST_F(ServiceVerbs, InstallAndUninstallSucceedOnceEach) {
  EXPECT_EQ(server("install").exit_code, 0);
  sim::ServiceRecord record;
  // Read in the test's own process, from the database that the server's process wrote.
  ASSERT_EQ(sim::find_service("DravoServer", record), 0);
  EXPECT_EQ(record.display_name, "DravoServer");
  // The path is stored in quotes, so that a blank in it does not split the command line, and with
  // links resolved.
  EXPECT_EQ(record.binary_path,
            "\"" + std::filesystem::canonical(DRAVO_SERVER_PROGRAM).string() + "\"");
  EXPECT_EQ(record.service_type, plat::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(record.start_type, plat::SERVICE_DEMAND_START);
  EXPECT_EQ(record.error_control, plat::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(record.start_name, "");

  // Verbs are taken in either case. The second install fails with 1073, the code for a service
  // that exists, and leaves the success lines at one each.
  EXPECT_EQ(server("INSTALL").exit_code, 1) << "the service exists";
  std::string log = host_test::server_log();
  EXPECT_EQ(count(log, "[info] Service installed successfully"), 1);
  EXPECT_EQ(count(log, "[error] CreateService failed: 1073"), 1);
  EXPECT_EQ(count(log, "[info] Dravo service installed"), 1);

  const Outcome removed = server("Uninstall");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "Service deleted successfully\n");
  // The record is really gone, which is why the second uninstall gets 1060, the code for an
  // unknown service.
  EXPECT_NE(sim::find_service("DravoServer", record), 0);
  const Outcome again = server("uninstall");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "OpenService failed (1060)\n");
  log = host_test::server_log();
  EXPECT_EQ(count(log, "[info] Dravo service uninstalled"), 1);
  // One banner for each of the four server runs above, since they write to the same log.
  EXPECT_EQ(count(log, "========DravoServer startup!========"), 4);
}

TEST_F(ServiceVerbs, FromAConsoleTheDispatcherFailsAndUnknownVerbsGetTheUsage) {
  struct Case {
    const char* args;
    int exit_code;
    int event_entries;  // in the event log after the run
  };
  // The event counts are running totals, so the order of the cases matters: the first two runs add
  // an entry each (1, then 2), and the two usage errors add none.
  const Case cases[] = {
      {"", 0, 1},          // no verb: the dispatcher
      {"-p notaport", 0, 2},  // port 0, then the dispatcher
      {"serve", 2, 2},
      {"-p", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A run that reaches the dispatcher exits with 0 although the dispatcher fails; a usage error
    // exits with 2.
    EXPECT_EQ(server(c.args).exit_code, c.exit_code);
    EXPECT_EQ(static_cast<int>(sim::EventLog::instance().entries().size()), c.event_entries);
  }
  // 1063 is the code for a process that the service control manager did not start.
  EXPECT_EQ(count(host_test::server_log(), "[error] StartServiceCtrlDispatcher failed: 1063"), 2);
  for (const sim::EventLogEntry& entry : sim::EventLog::instance().entries()) {
    EXPECT_EQ(entry.source, "DravoServer");
    EXPECT_EQ(entry.type, 1);
    EXPECT_EQ(entry.event_id, 0xC0020001u);
    EXPECT_EQ(entry.strings, (std::vector<std::string>{
                                 "DravoServer", "StartServiceCtrlDispatcher failed with 1063"}));
  }
  // The order of the redirections matters: standard error goes to the pipe first, then standard
  // output is dropped. The other way round both would be lost.
  const Outcome usage = run_shell(std::string(DRAVO_SERVER_PROGRAM) + " serve 2>&1 >/dev/null");
  for (const char* verb : {"install", "uninstall", "debug", "-p <port>", "-v"})
    EXPECT_NE(usage.out.find(verb), std::string::npos) << verb << " in\n" << usage.out;
}

TEST_F(ServiceVerbs, StartedByTheToolItServesOnItsPortUntilStopped) {
  const Outcome refused = tool("start-service DravoServer");
  // A refused start prints no process id, so there is nothing for the guard to hold.
  EXPECT_FALSE(service_.Adopt(refused.out));
  EXPECT_EQ(refused.exit_code, 1) << "not installed yet";
  ASSERT_EQ(server("install").exit_code, 0);
  // The port is read as atoi reads it: leading blanks and a sign.
  const Outcome started = tool("start-service dravoserver -p ' +" + std::to_string(port_) + "'");
  // Adopted before the exit code is checked, so that a server which did start is killed even if
  // the next assertion fails.
  ASSERT_TRUE(service_.Adopt(started.out)) << started.out;
  ASSERT_EQ(started.exit_code, 0);
  ASSERT_TRUE(wait_for_ping(port_, 60s)) << host_test::server_log();
  // A ping shows that some server answers; this ties the listening port to the process just
  // started.
  ASSERT_EQ(host_test::port_listener_problem(port_, service_.pid()), "");
  EXPECT_NE(host_test::server_log().find("[info] Server listening on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);

  EXPECT_EQ(tool("service interrogate").exit_code, 0);
  EXPECT_EQ(tool("service stop").exit_code, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The stop verb returns without the process having to be gone, so its end is awaited here for up
  // to 60 seconds.
  while (!service_.Ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service_.Ended());
  const std::string log = host_test::server_log();
  EXPECT_EQ(count(log, "Service control: 4"), 1);
  EXPECT_EQ(count(log, "[info] Shutting down..."), 1);
}

}  // namespace
