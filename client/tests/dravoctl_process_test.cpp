// The real dravoctl program, run as a process: exit codes, result lines, JSON, the log file
// and the create commands against a stand-in server (the two management services of the
// schema, served in this test process on a free local port).
//
// Each test gets a fresh DRAVO_SIM_ROOT and DRAVOCTL_ROOT. Global flags go after the verb;
// exit codes are compared by their low byte, as Linux keeps them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/tests/dravoctl_run.h"
#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/testing/fresh_root.h"
#include "proto/ping_answer_mask.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dravoctl::testing::Outcome;

// The management services as far as the create commands and the presence check need them.
class StandInPublic final : public dvapi::DravoAPIPublic::Service {
 public:
  // A seed comes back XORed with PingAnswerMask. With echo_ping it comes back unchanged, which
  // dravoctl takes for an absent service.
  grpc::Status Ping(grpc::ServerContext*, const dvapi::PingRequest* r,
                    dvapi::PingReply* a) override {
    a->set_seed(echo_ping ? r->seed() : r->seed() ^ dvapi::PingAnswerMask);
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const dvapi::PhysicalDriveCreateRequest* r,
                                   dvapi::PhysicalDriveCreateReply* a) override {
    // Recorded before the sleep, so another thread can see through LastRequest() that the call has
    // begun while it still waits. The mid-call shutdown test depends on this order.
    Record(*r);
    std::this_thread::sleep_for(delay);
    for (int i = 0; i < r->nvme_devs_size(); ++i) {
      const std::string& dev = r->nvme_devs(i);
      dvapi::PhysicalDriveCreateResult* pd = a->add_pds();
      pd->set_reqname(dev);
      // The id is the position within this one request, not a running number. A request for
      // /dev/nvme1 alone therefore gets PD 0 and the guid nqn.sim:0, while a name that begins with
      // nqn. is its own guid.
      pd->set_pd_id(i);
      pd->set_guid(dev.starts_with("nqn.") ? dev : "nqn.sim:" + std::to_string(i));
      // A refusal is carried in the result of its device; the call itself still returns OK. That
      // is how one request can succeed for some devices and fail for others.
      if (dev == refused_device) {
        pd->set_code(6);
        pd->set_error_message("PD already exists");
      }
    }
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const dvapi::DriveGroupCreateRequest* r,
                                dvapi::DriveGroupCreateReply* a) override {
    // Here the delay comes first, so LastRequest() stays as it was until the wait is over. The
    // tests read it only after the program has ended.
    std::this_thread::sleep_for(delay);
    Record(*r);
    a->set_dg_id(0);
    return grpc::Status::OK;
  }
  grpc::Status NVMeDriveListPath(grpc::ServerContext*, const dvapi::NVMeDriveListPathRequest*,
                                 dvapi::NVMeDriveListPathReply* a) override {
    a->add_nvme_paths("/dev/nvme0");
    a->add_nvme_paths("/dev/nvme1");
    return grpc::Status::OK;
  }

  // Keeps the request as one line of text, replacing the one before, so tests can compare whole
  // requests. Fields left unset do not appear in it. The lock is needed because handlers run on
  // the server's threads while the test reads from its own.
  template <class M>
  void Record(const M& m) {
    std::lock_guard<std::mutex> lock(mutex);
    last_request = m.ShortDebugString();
  }
  std::string LastRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    return last_request;
  }

  // The handlers read echo_ping, delay and refused_device without the lock, so a test must set
  // them before its server starts.
  bool echo_ping = false;
  std::chrono::milliseconds delay{0};
  std::string refused_device;
  std::mutex mutex;
  std::string last_request;
};

class StandInPrivate final : public dvapi::DravoAPIPrivate::Service {
 public:
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext*,
                                          const dvapi::ExtendedVirtualDriveCreateRequest* r,
                                          dvapi::ExtendedVirtualDriveCreateReply* a) override {
    // Drive group 0 is the only one that exists here. Any other id returns NOT_FOUND, whose
    // numeric value 5 the test expects as exit code, and leaves last_request untouched.
    if (r->dg_id() != 0)
      return {grpc::StatusCode::NOT_FOUND, "DG " + std::to_string(r->dg_id()) + " not found"};
    std::lock_guard<std::mutex> lock(mutex);
    last_request = r->ShortDebugString();
    a->set_vd_id(0);
    return grpc::Status::OK;
  }
  std::mutex mutex;
  // Tests read this directly, without the lock, once the program that made the call has ended.
  std::string last_request;
};

// A listener of another account (uid 65534) on 127.0.0.1, as one that took the port while
// the service was down: a child process that accepts every connection and counts the bytes
// it is sent, until the test ends it.
class ForeignListener {
 public:
  // Added to 0x80000000 this gives 2147549182, the PID expected in the refusal message.
  static constexpr uid_t kUid = 65534;

  ForeignListener() {
    // The child sends its port through the first pipe and its totals through the last; the middle
    // one carries no data, only its closing counts. O_CLOEXEC keeps all the ends out of programs
    // the test starts, since a copy of the stop pipe's write end would delay the hang-up the child
    // waits for.
    int port_pipe[2], stop_pipe[2], count_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(count_pipe, O_CLOEXEC) != 0)
      return;
    // If the fork fails, child_ is -1: the read below finds no writer and leaves the port at 0,
    // and Stop() has nothing to end.
    child_ = ::fork();
    if (child_ == 0) {
      // Without the test's ends, the test closing its end of the stop pipe ends the child.
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      ::close(count_pipe[0]);
      Serve(port_pipe[1], stop_pipe[0], count_pipe[1]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    ::close(count_pipe[1]);
    stop_ = stop_pipe[1];
    counts_ = count_pipe[0];
    // Blocks until the child is listening, so a connection made right after construction finds it
    // ready. If the child exits early, the read returns 0 bytes and the port becomes 0. That works
    // only because the parent has already closed its own write end.
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~ForeignListener() { Stop(); }

  int port() const { return port_; }

  // Ends the listener; the connections it accepted and the bytes they brought.
  std::pair<long, long> Stop() {
    // A second call, such as the destructor's after a test has called Stop() itself, skips this
    // block and returns the stored counts.
    if (child_ > 0) {
      ::close(stop_);
      // The order matters: closing the stop pipe ends the child's loop, then this read waits for
      // the totals, and only then is the child reaped. A short read gives -1 for both, so a failed
      // child cannot pass for one that was sent zero bytes.
      if (::read(counts_, &counts, sizeof counts) != sizeof counts) counts = {-1, -1};
      ::close(counts_);
      ::waitpid(child_, nullptr, 0);
      child_ = 0;
    }
    return counts;
  }

 private:
  // Runs only in the forked child and leaves through _exit, so neither the test framework's code
  // nor the exit handlers copied from the parent run a second time.
  [[noreturn]] static void Serve(int port_out, int stop_in, int counts_out) {
    // The groups go before the user id, because setuid gives up the privilege the other two calls
    // need. Where the test may not change accounts, the child exits here and the parent sees port
    // 0.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address was zeroed, so its port is 0 and the kernel picks a free one; getsockname then
    // reads back which.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ::_exit(1);
    const int port = ntohs(address.sin_port);
    if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
    std::pair<long, long> seen{0, 0};
    // Slot 0 is the stop pipe, slot 1 the listener, and accepted connections follow from slot 2.
    std::vector<pollfd> watched{{stop_in, POLLIN, 0}, {listener, POLLIN, 0}};
    // Waits without a time limit. The stop pipe is never written to, so its end shows as POLLHUP,
    // which poll reports even when only POLLIN was asked for.
    while (::poll(watched.data(), watched.size(), -1) > 0 && !(watched[0].revents & (POLLIN | POLLHUP))) {
      if (watched[1].revents & POLLIN) {
        // The new entry starts with revents 0, so the loop below passes over it until the next
        // poll has looked at it.
        watched.push_back({::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
        ++seen.first;
      }
      for (std::size_t i = 2; i < watched.size(); ++i) {
        char buffer[4096];
        if (!(watched[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          seen.second += n;
        } else {  // the peer closed
          ::close(watched[i].fd);
          // poll ignores negative descriptors and clears their revents, so the slot can stay in
          // place without shifting the others.
          watched[i].fd = -1;
        }
      }
    }
    if (::write(counts_out, &seen, sizeof seen) != sizeof seen) ::_exit(1);
    ::_exit(0);
  }

  // Above 0 while the child runs, 0 after Stop(), and -1 when no child was started.
  pid_t child_ = -1;
  int stop_ = -1;
  int counts_ = -1;
  int port_ = 0;
  std::pair<long, long> counts{-1, -1};
};

class Dravoctl : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    linux_root_ = root_ / "linux";
    // The base SetUp has to come first, as this path lies below root_. Tests put their device
    // files in dev, and the environment set here is inherited by each program they start.
    fs::create_directories(linux_root_ / "dev");
    ::setenv("DRAVOCTL_ROOT", linux_root_.c_str(), 1);
    ::unsetenv("ProgramFiles");
  }
  void TearDown() override {
    // Tests that never call StartServer() have no server to stop. Calls still running after one
    // second are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // Port 0 lets the system choose, and BuildAndStart stores the choice in port_. The ASSERT leaves
  // only this helper: after a failure the calling test goes on.
  void StartServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&public_);
    builder.RegisterService(&private_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  // The program with the arguments; with a server, --daemon-port goes after them.
  Outcome Dravo(std::vector<std::string> args) {
    if (server_) {
      args.push_back("--daemon-port");
      args.push_back(std::to_string(port_));
    }
    return Spawn(args);
  }

  // Adds no port argument. Completion requests need this, because their last argument is the word
  // being completed; so do tests that name a port of their own.
  static Outcome Spawn(const std::vector<std::string>& args) {
    return dravoctl::testing::RunDravoctl(args);
  }

  fs::path LogFile() const {
    return root_ / "C" / "Program Files" / "Ostrevo" / "logs" / "dravoctl.log";
  }
  // A log file that does not exist counts as 0 lines, the same as an empty one.
  size_t LogLines() const {
    std::ifstream in(LogFile());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // An empty part is found in every text, so "" in a table of cases means that the stream is not
  // checked.
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  fs::path linux_root_;
  StandInPublic public_;
  StandInPrivate private_;
  // Declared after the services, so it is destroyed before them; the builder registers them by
  // pointer and does not own them.
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(Dravoctl, WithoutAServerTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // part of standard output
    const char* err;  // part of standard error
    size_t log_lines;
  };
  // Help output and refused flags or arguments leave the log empty. The bare program and the runs
  // that get as far as checking the port number write one line.
  const Case cases[] = {
      {{}, 0, "Welcome to Ostrevo Management Tool", "", 1},
      {{"help", "create"}, 0, "Unknown command help\n", "Usage:\n  dravoctl [flags]", 0},
      {{"--format", "json", "list", "pd"}, 0, "Unknown command --format\n", "Usage:", 0},
      {{"-h"}, 0, "Unknown command -h\n", "Usage:", 0},
      {{"create"}, 0, "Available Commands:\n  drive_group", "", 0},
      {{"create", "nothing"}, 0, "Create a RAID component.", "", 0},
      {{"create", "pd", "x", "--daemon-port", "70000"},
       1,
       "",
       "Create physical drive failed: Invalid DRAVO daemon port\n",
       1},
      {{"create", "pd", "x", "--daemon-port", "0"}, 1, "", "Invalid DRAVO daemon port", 1},
      {{"create", "pd", "--size"},
       3,
       "",
       "Create physical drive failed: flag needs an argument: --size\nUsage:\n  dravoctl create "
       "physical_drive",
       0},
      {{"c", "dg", "--daemon-port", "x"},
       3,
       "",
       "Create drive group failed: invalid argument \"x\" for \"--daemon-port\" flag: ParseInt: "
       "parsing \"x\": invalid syntax\n",
       0},
      {{"create", "vd", "--bogus"},
       3,
       "",
       "Create virtual drive failed: unknown flag: --bogus\nUsage:",
       0},
      // A --format after the refused flag still says how the refusal is shown.
      {{"create", "vd", "--bogus", "--format", "json"},
       3,
       "{\n    \"ErrorCode\": 2,\n    \"ErrorMessage\": \"unknown flag: --bogus\",\n",
       "Create virtual drive failed: unknown flag: --bogus\nUsage:",
       0},
      {{"completion"}, 2, "", "Dravoctl completion failed: accepts 1 arg(s), received 0\n", 0},
      {{"completion", "tcsh"},
       2,
       "",
       "Dravoctl completion failed: invalid argument \"tcsh\" for \"dravoctl completion\"\n",
       0},
      {{"completion", "bash", "zsh"}, 2, "", "failed: accepts 1 arg(s), received 2\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)"
                                : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    // All cases share one root, so without this the count would include lines of earlier cases.
    // Removing a file that is not there is no error.
    fs::remove(LogFile());
    const Outcome run = Dravo(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_TRUE(Has(run.out, c.out)) << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
    EXPECT_EQ(LogLines(), c.log_lines);
    if (!c.args.empty() && c.args[0] == "completion") {
      EXPECT_EQ(run.out, "");  // the refusal's result line alone
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    if (c.args.empty()) {
      std::ifstream in(LogFile());
      std::string line;
      std::getline(in, line);
      // With no arguments the logged command line is the program's path alone, so the line must
      // end with it.
      EXPECT_TRUE(Has(line, "] [INFO] dravoctl[") && line.ends_with(DRAVOCTL)) << line;
    }
  }
}

TEST_F(Dravoctl, ALogJustUnderItsLimitRotatesToATimeNamedFile) {
  fs::create_directories(LogFile().parent_path());
  std::ofstream(LogFile()).close();
  // The limit is 100 MiB, 100 * 1024 * 1024 = 104857600 bytes. With 10 bytes left, the next log
  // line does not fit: the old file must keep its size of 104857590 and the new one hold just that
  // line.
  fs::resize_file(LogFile(), 104'857'600 - 10);  // sparse
  EXPECT_EQ(Dravo({}).code, 0);
  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(LogFile().parent_path()))
    if (e.path() != LogFile()) rotated.push_back(e.path());
  // Ends the test on any other count, since the lines below index the first element.
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(rotated[0].filename().string().starts_with("dravoctl-"));
  EXPECT_EQ(fs::file_size(rotated[0]), 104'857'600u - 10);
  EXPECT_EQ(LogLines(), 1u);
}

TEST_F(Dravoctl, AnAbsentServerIsReportedAfterTheDialTimeOut) {
  const Outcome run =
      Dravo({"create", "pd", "nqn.x", "--daemon-port", "65535", "--format", "json"});
  EXPECT_EQ(run.code, 9);
  EXPECT_EQ(run.err, "Create physical drive failed: DRAVO service is not running\n");
  EXPECT_EQ(run.out,
            "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"DRAVO service is not running\",\n   "
            " \"Result\": null\n}\n");
  // A closed loopback port refuses at once, so the lower bound shows that dravoctl goes on trying
  // instead of giving up at the first refusal.
  EXPECT_GE(run.took, 2900ms);
  EXPECT_LT(run.took, 6000ms);
  EXPECT_EQ(LogLines(), 1u);  // the pre-run hooks ran
}

// A program of another account holding the port is not the DRAVO service: dravoctl names the
// port and its holder and sends it nothing, so no key of `edit config sed` reaches it.
TEST_F(Dravoctl, AListenerOfAnotherAccountOnThePortIsSentNothing) {
  ForeignListener listener;
  // Port 0 means the child could not start, for example because the test lacks the right to change
  // accounts.
  ASSERT_NE(listener.port(), 0);
  const fs::path keys = root_ / "keys.txt";
  std::ofstream(keys) << "nqn.a,secret-key\n";
  const std::string port = std::to_string(listener.port());
  const Outcome run = Spawn({"edit", "config", "sed", "file", keys.string(), "--daemon-port", port});
  EXPECT_EQ(run.code, 9);
  // The stand-in names an account's socket by PID 0x80000000 + uid.
  EXPECT_EQ(run.err, "Edit config failed: DRAVO service is not running: 127.0.0.1:" + port +
                         " is held by PID " + std::to_string(0x80000000u + ForeignListener::kUid) +
                         ", which is neither LocalSystem nor an administrator\n");
  // Read only after dravoctl has ended, so the totals cover its whole run. Had the child failed,
  // both would be -1 and both checks would fail.
  const auto [connections, bytes] = listener.Stop();
  EXPECT_GE(connections, 1);  // it was asked who holds the far end
  EXPECT_EQ(bytes, 0);
}

TEST_F(Dravoctl, AServerEchoingThePingSeedIsAbsent) {
  public_.echo_ping = true;
  StartServer();
  const Outcome run = Dravo({"create", "pd", "nqn.x"});
  EXPECT_EQ(run.code, 9);
  EXPECT_EQ(run.err, "Create physical drive failed: DRAVO service is not running\n");
  // Nothing was recorded, so the create request was not sent after the wrong ping answer.
  EXPECT_EQ(public_.LastRequest(), "");
}

// Whatever the RPC library's channel teardown does, dravoctl ends once its result is out: the
// preloaded library makes that teardown wait for good, and each run's server goes away in
// the middle of the call.
TEST_F(Dravoctl, EndsInTimeWhenItsServerGoesAwayMidCall) {
  dravoctl::testing::RunSetup setup;
  setup.environment = {"LD_PRELOAD=" HUNG_CHANNEL_TEARDOWN};
  // The limit for one run; a run that exceeds it shows up below as exit code -1.
  setup.bound = 15s;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Each pass needs its own service and server because the server is shut down within it. The
    // service is declared first so that it outlives the server.
    StandInPublic service;
    // Keeps the create call open for a second, long enough for the shutdown to fall within it.
    service.delay = 1s;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    // Lets the killer thread leave its loop when dravoctl ends without having sent a request;
    // otherwise the join below would never return.
    std::atomic<bool> ended = false;
    std::thread killer([&] {
      while (service.LastRequest().empty() && !ended) std::this_thread::sleep_for(1ms);
      server->Shutdown(std::chrono::system_clock::now());
    });
    const Outcome run = dravoctl::testing::RunDravoctl(
        {"create", "pd", "nqn.x", "--daemon-port", std::to_string(port)}, setup);
    ended = true;
    // Must come before the ASSERT: leaving the scope with a joinable thread would terminate the
    // whole test process.
    killer.join();
    ASSERT_NE(run.code, -1) << "still running after " << run.took.count() << " ms: " << run.err;
    EXPECT_NE(run.code, 0);
    EXPECT_TRUE(run.err.starts_with("Create physical drive failed: ")) << run.err;
  }
}

TEST_F(Dravoctl, CreatePhysicalDrives) {
  StartServer();
  Outcome run = Dravo({"create", "pd", "nqn.2014-08.org.nvmexpress:sim:0", "--verbosity"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "Create physical drive successfully.\n"
            "Create physical drive PD0 (nqn.2014-08.org.nvmexpress:sim:0) successfully.\n");
  EXPECT_EQ(LogLines(), 1u);  // --verbosity adds no line

  // Each temporary stream creates an empty file and closes it. The range 0-3 below expands to
  // these four names, and a missing one would be refused as a device that does not exist.
  for (int i = 0; i < 4; ++i) std::ofstream(linux_root_ / "dev" / ("nvme" + std::to_string(i)));
  // 100MiB is sent as 104857600 bytes, while the request text shows no field for -q.
  run = Dravo({"create", "pd", "/dev/nvme0-3", "--format", "json", "-q", "-s", "100MiB"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(public_.LastRequest(),
            "nvme_devs: \"/dev/nvme0\" nvme_devs: \"/dev/nvme1\" nvme_devs: \"/dev/nvme2\" "
            "nvme_devs: \"/dev/nvme3\" restricted_size: 104857600");
  EXPECT_TRUE(Has(run.out,
                  "\"Result\": [\n        {\n            \"RequestedDevice\": \"/dev/nvme0\",\n"
                  "            \"ErrorCode\": 0,\n            \"ErrorMessage\": \"\",\n            "
                  "\"PdId\": 0\n"))
      << run.out;
  EXPECT_TRUE(Has(run.out, "\"RequestedDevice\": \"/dev/nvme3\""));
  EXPECT_FALSE(Has(run.out, "Guid"));

  run = Dravo({"create", "pd", "/dev/nvme1", "-f"});
  // The guid is printed after the device only where the two differ; the nqn. name above appeared
  // once. The id is PD0 although the device is nvme1, because the server numbers by position.
  EXPECT_TRUE(Has(run.err, "Create physical drive PD0 (/dev/nvme1: nqn.sim:0) successfully."));
  EXPECT_EQ(public_.LastRequest(), "nvme_devs: \"/dev/nvme1\" door_bell_forward: true");
}

TEST_F(Dravoctl, CreatePhysicalDriveRefusals) {
  StartServer();
  std::ofstream(linux_root_ / "dev" / "nvme0");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // Malformed arguments end with 3, a missing device or an unknown output format with 9. Only
  // nvme0 exists, so the names with * and [0] would match it if they were taken as patterns. 99MiB
  // (103809024 bytes) and 100MB (100000000) both fall short of the 100MiB accepted in the test
  // above.
  const Case cases[] = {
      {{"create", "pd"},
       3,
       "Create physical drive failed: Requires at least 1 argument(s)\nUsage:"},
      {{"create", "pd", "NQN.x"},
       3,
       "Invalid prefix: NQN.x (Expects: [/dev/nvme /dev/sd nqn. uuid. \\\\?\\scsi#disk&ven_nvme])"},
      {{"create", "pd", "/dev/nvme4"},
       9,
       "Create physical drive failed: Device does not exist: /dev/nvme4\n"},
      {{"create", "pd", "/dev/nvme?"}, 9, "Device does not exist: /dev/nvme?\n"},  // no pattern
      {{"create", "pd", "/dev/nvme9\x1b[2K\r"}, 9, "Device does not exist: /dev/nvme9\\x1b[2K\\r\n"},
      {{"create", "pd", "/dev/nvme*"}, 9, "Device does not exist: /dev/nvme*\n"},
      {{"create", "pd", "/dev/nvme[0]"}, 9, "Device does not exist: /dev/nvme[0]\n"},
      {{"create", "pd", "/dev/nvme0-200"}, 3, "Invalid ID range: Min=0, Max=127, Input=0-200"},
      {{"create", "pd", "/dev/nvme200"}, 3, "Out of range: Min=0, Max=127, Input=200"},
      {{"create", "pd", "/dev/nvme0", "--size", "99MiB"},
       3,
       "Create physical drive failed: Size is not valid\n"},
      {{"create", "pd", "/dev/nvme0", "--size", "100MB"}, 3, "Size is not valid"},
      {{"create", "pd", "/dev/nvme0", "--format", "JSON"},
       9,
       "Create physical drive failed: output format 'JSON' not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome run = Dravo(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
  EXPECT_EQ(public_.LastRequest(), "");  // none reached the server
}

TEST_F(Dravoctl, APartlyRefusedCreateEndsWith1001) {
  public_.refused_device = "nqn.b";
  StartServer();
  const Outcome run = Dravo({"create", "pd", "nqn.a", "nqn.b"});
  // 1001 is 3 * 256 + 233, so the process ends with 233. The summary line comes first, then one
  // line for each device in the order requested.
  EXPECT_EQ(run.code, 1001 & 0xff);
  EXPECT_EQ(run.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: PD already exists\n");
}

TEST_F(Dravoctl, CreateDriveGroups) {
  StartServer();
  // A mode name is accepted in all lower or all upper case, but the mixed Raid5 below is refused.
  // The range 0-2 is sent as three separate ids.
  Outcome run = Dravo({"create", "dg", "raid5", "0-2"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "Create drive group successfully.\nCreate drive group DG0 successfully.\n");
  EXPECT_EQ(public_.LastRequest(), "pd_ids: 0 pd_ids: 1 pd_ids: 2 mode: DGM_RAID5");
  // PD 0 is named twice, alone and within 0-1, but is sent once.
  run = Dravo({"create", "dg", "RAID1", "0", "0-1", "-z"});
  EXPECT_EQ(public_.LastRequest(),
            "pd_ids: 0 pd_ids: 1 mode: DGM_RAID1 init_type: DGIT_FOREGROUND");
  run = Dravo({"create", "dg", "RAID10", "0", "1", "--format", "json"});
  EXPECT_TRUE(Has(run.out, "\"Result\": {\n        \"DgId\": 0\n    }")) << run.out;

  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The second case has both a bad id and conflicting flags and must report the flags, so they are
  // checked before the ids are parsed. In the third, the mode counts as one of the two required
  // arguments.
  const Case refused[] = {
      {{"create", "dg", "Raid5", "0-2"}, "Create drive group failed: Unsupported DG mode Raid5\n"},
      {{"create", "dg", "RAID1", "x", "-b", "-z"},
       "Invalid init flag: -b -z -f are mutually exclusive"},
      {{"create", "dg", "RAID1"}, "Requires at least 2 argument(s)"},
      {{"create", "dg", "RAID1", "0", "32"},
       "Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32"},
  };
  for (const Case& c : refused) {
    run = Dravo(c.args);
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
}

TEST_F(Dravoctl, CreateVirtualDrives) {
  StartServer();
  Outcome run = Dravo({"create", "vd", "0"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "Create virtual drive successfully.\nCreate virtual drive DG0/VD0 successfully.\n");
  // Without a size argument the drive takes all the space. The group id is missing from the text
  // because 0 is the field's default value.
  EXPECT_EQ(private_.last_request, "all_size: true");
  // G is a decimal unit here: 1G is sent as 1000000000 bytes, not 1073741824.
  run = Dravo({"create", "vd", "0", "1G", "-f"});
  EXPECT_EQ(private_.last_request, "size: 1000000000 force_clean: true");
  run = Dravo({"create", "vd", "2"});
  EXPECT_EQ(run.code, 5);  // the server's own status passes through
  EXPECT_EQ(run.err, "Create virtual drive failed: DG 2 not found\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // A size of zero is well formed but has its own exit code, 14; text that cannot be parsed ends
  // with 3.
  const Case refused[] = {
      {{"create", "vd", "0", "0"},
       14,
       "Create virtual drive failed: Can not create zero size VD\n"},
      {{"create", "vd", "x"},
       3,
       "Specified DG ID incorrect format: ParseInt: parsing \"x\": invalid syntax"},
      {{"create", "vd", "0", "1 zb"}, 3, "Specified VD size in incorrect format:"},
      {{"create", "vd", "0", "--format", "JSON"}, 9, "output format 'JSON' not supported"},
  };
  for (const Case& c : refused) {
    run = Dravo(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
}

TEST_F(Dravoctl, ProgressDotsStopBeforeTheResult) {
  // At about one dot a second, a wait of 2.5 seconds gives exactly two; the half second leaves
  // room on both sides for a slow machine.
  public_.delay = 2500ms;
  StartServer();
  Outcome run = Dravo({"create", "dg", "RAID0", "0", "1"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "..");  // results go to standard error; no dot after them
  run = Dravo({"create", "pd", "nqn.a", "-q"});
  EXPECT_EQ(run.out, "");
}

TEST_F(Dravoctl, CompletionRequestsAndScripts) {
  Outcome run = Spawn({"__complete", "create", "vd", "0", ""});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "\n:4\n");  // one empty candidate after the drive group id
  EXPECT_EQ(run.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  // The verb's subcommands come out one to a line, followed by the directive line :4, whose name
  // NoFileComp the run above printed on standard error.
  run = Spawn({"__completeNoDesc", "create", ""});
  EXPECT_EQ(run.out, "physical_drive\ndrive_group\nvirtual_drive\n:4\n");
  run = Spawn({"__complete", "create", "dg", ""});
  EXPECT_EQ(run.out, "RAID0\nRAID1\nRAID10\nRAID5\nRAID6\n:4\n");
  for (const char* shell : {"bash", "zsh", "fish"}) {
    run = Spawn({"completion", shell});
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(Has(run.out, "dravoctl")) << shell;
  }
  // The bash script completes the verbs through the program itself.
  const fs::path script = root_ / "dravoctl.bash";
  std::ofstream(script) << Spawn({"completion", "bash"}).out;
  // Sets the variables bash would set on a Tab press: word 2 is the unfinished v, and the function
  // leaves its candidates in COMPREPLY. The single quotes added below keep popen's own shell from
  // expanding ${COMPREPLY[*]}, so the probe itself must not contain any.
  const std::string probe = std::string("source ") + script.string() + "; COMP_WORDS=(" + DRAVOCTL +
                            " create v); COMP_CWORD=2; __dravoctl_complete; echo ${COMPREPLY[*]}";
  FILE* shell = ::popen(("bash -c '" + probe + "'").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char line[256] = "";
  ASSERT_NE(std::fgets(line, sizeof line, shell), nullptr);
  ::pclose(shell);
  // Of the three subcommands only virtual_drive begins with v.
  EXPECT_EQ(std::string(line), "virtual_drive\n");
}

}  // namespace
