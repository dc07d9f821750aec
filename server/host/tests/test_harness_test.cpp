// The harness the process tests run programs and servers through: a run
// that hangs is cut at its bound, a child that leaves its input unread does
// not take the test with it, and a port held by another process is named.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "server/host/tests/port_listener.h"
#include "server/host/tests/run_program.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProgram, AHungRunIsKilledAtItsBoundAndFailsTheTestWithItsOutputAndItsLaterRuns) {
  host_test::Result result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(result = host_test::run("/bin/sh", {"-c", "echo started; exec sleep 600"}, nullptr, {}, 1s),
                          "did not end within 1 s and was killed; it printed:\nstarted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(result.code, 128 + SIGKILL);
  EXPECT_EQ(result.output, "started\n");
  // The test goes no further: its later runs are refused, not each left to hang.
  EXPECT_NONFATAL_FAILURE(result = host_test::run("/bin/true", {}),
                          "/bin/true not run: an earlier run of this test did not end within its bound");
  EXPECT_EQ(result.code, -1);
}

TEST(RunProgram, AChildThatEndsBeforeReadingItsInputGivesItsOwnExitCode) {
  // Far more than a pipe's buffer, so that the feeding meets the child's end.
  const std::string answers(4 << 20, 'y');
  for (const char* script : {"exit 3", "read line; echo took it; exit 3"}) {
    const host_test::Result result = host_test::run("/bin/sh", {"-c", script}, &answers);
    EXPECT_EQ(result.code, 3) << script << ": " << result.output;
  }
  const std::string short_answers = "yes\n";
  const host_test::Result echoed = host_test::run("/bin/sh", {"-c", "read line; echo \"$line\""}, &short_answers);
  EXPECT_EQ(echoed.code, 0);
  EXPECT_EQ(echoed.output, "yes\n");
}

TEST(PortListener, NamesTheProcessThatHoldsThePortWhenItIsNotTheExpectedOne) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  EXPECT_EQ(host_test::port_listener_problem(port, ::getpid()), "nothing listens on port " + std::to_string(port));
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(host_test::port_listener_problem(port, ::getpid()), "");
  EXPECT_EQ(host_test::port_listener_problem(port, ::getppid()), "port taken by pid " + std::to_string(::getpid()));
  ::close(listener);
}

}  // namespace
