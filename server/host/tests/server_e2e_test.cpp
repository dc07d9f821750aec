// The real dravo_server on a fresh simulated machine: start-up, drives, a
// RAID5 group, data through a virtual drive, the stop, and a restart that
// finds everything again. The server runs as the service on the test's own
// port (test_port.h); the console tests (ConsoleEndToEnd) run `dravo_server
// debug` on 50056, under the console port's lock (ctest RESOURCE_LOCK).
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with the bytes acknowledged
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/foreign_socket.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/host/api_probe.h"
#include "server/host/tests/hostile_peer.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/server_process.h"
#include "server/host/tests/started_service.h"
#include "server/host/tests/test_port.h"

namespace {

using namespace std::chrono_literals;
using host_test::kConsolePort;
using host_test::ServerProcess;

constexpr const char* kNqn = "nqn.2024-01.com.dravo:sim-nvme-";

class ServerEndToEnd : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_EQ(Tool("install"), 0);
    Connect(port_);
  }

  void Connect(int port) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    public_ = dvapi::DravoAPIPublic::NewStub(channel);
    private_ = dvapi::DravoAPIPrivate::NewStub(channel);
  }

  void Install() {
    if (installed_) return;
    ASSERT_EQ(std::system((std::string(DRAVO_SERVER_PROGRAM) + " install >/dev/null").c_str()), 0);
    installed_ = true;
  }

  // The service (installed on first use) on the test's port, answering Ping.
  void StartService(host_test::StartedService& service) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_TRUE(service.Start(port_)) << service.tool_output();
    ASSERT_TRUE(wait_for_ping(port_, 60s)) << host_test::server_log();
    ASSERT_EQ(host_test::port_listener_problem(port_, service.pid()), "");
  }

  static std::unique_ptr<grpc::ClientContext> call_context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 60s);
    return context;
  }

  void TearDown() override { ::unsetenv("DRAVO_SIM_MACHINE"); }

  // The default machine with its top-level `section` edited by `edit` (the
  // section's lines in, its replacement out), for the child processes.
  void UseMachineWith(const std::string& section, const std::string& replacement) {
    std::istringstream in(host_test::read_text(DRAVO_DEFAULT_MACHINE));
    std::ostringstream out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      const bool top_level = !line.empty() && line[0] != ' ' && line[0] != '#';
      if (top_level) inside = line == section + ":";
      if (top_level && inside) out << replacement;
      if (!inside) out << line << '\n';
    }
    const std::filesystem::path file = root_ / "machine.yaml";
    std::ofstream(file) << out.str();
    ::setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
  }

  static int Tool(const std::string& words) {
    return std::system((std::string(DRAVO_SIM_TOOL) + " " + words + " >/dev/null").c_str());
  }

  void CreateDrivesAndGroup() {
    dvapi::PhysicalDriveCreateRequest pds;
    for (int i = 0; i < 4; ++i) pds.add_nvme_devs(kNqn + std::to_string(i));
    dvapi::PhysicalDriveCreateReply pd_reply;
    ASSERT_TRUE(public_->PhysicalDriveCreate(call_context().get(), pds, &pd_reply).ok());
    ASSERT_EQ(pd_reply.pds_size(), 4);
    for (const auto& pd : pd_reply.pds()) EXPECT_EQ(pd.code(), 0) << pd.error_message();

    dvapi::DriveGroupCreateRequest dg;
    for (int i = 0; i < 4; ++i) dg.add_pd_ids(i);
    dg.set_mode(dvapi::DGM_RAID5);
    dvapi::DriveGroupCreateReply dg_reply;
    const grpc::Status status = public_->DriveGroupCreate(call_context().get(), dg, &dg_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // The owner of every controller of the machine, as every process sees it.
  static std::string MachineOwners() {
    std::string owners;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "nvme" + std::to_string(i);
      owners += id + "=" + std::string(sim::owner_name(sim::Machine::get().owner(id))) + " ";
    }
    return owners;
  }

  int GroupCount() {
    dvapi::DriveGroupListRequest all;
    all.set_all(true);
    dvapi::DriveGroupListReply reply;
    EXPECT_TRUE(public_->DriveGroupList(call_context().get(), all, &reply).ok());
    return reply.drive_groups_size();
  }

  const int port_ = host_test::test_port();
  host_test::PortLock port_lock_{port_};
  bool installed_ = false;
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> public_;
  std::unique_ptr<dvapi::DravoAPIPrivate::Stub> private_;
};

// `dravo_server debug`: the console verb, which always serves on 50056.
class ConsoleEndToEnd : public ServerEndToEnd {
 protected:
  void SetUp() override {
    ServerEndToEnd::SetUp();
    Connect(kConsolePort);
  }
};

TEST_F(ConsoleEndToEnd, CreatesStopsOnCtrlCAndFindsItAllAfterARestart) {
  {
    ServerProcess server({"debug"});
    ASSERT_TRUE(wait_for_ping(kConsolePort, 30s)) << host_test::server_log();
    dvapi::NVMeDriveListPathReply paths;
    ASSERT_TRUE(public_->NVMeDriveListPath(call_context().get(), {}, &paths).ok());
    EXPECT_GE(paths.nvme_paths_size(), 4);
    CreateDrivesAndGroup();
    EXPECT_EQ(GroupCount(), 1);
    server.Interrupt();
    EXPECT_EQ(server.Wait(30s), 0);
  }
  EXPECT_NE(host_test::server_log().find("[info] Shutting down..."), std::string::npos);

  ServerProcess restarted({"DEBUG"});
  ASSERT_TRUE(wait_for_ping(kConsolePort, 30s));
  EXPECT_EQ(GroupCount(), 1);
  restarted.Interrupt();
  EXPECT_EQ(restarted.Wait(30s), 0);
}

TEST_F(ServerEndToEnd, DataWrittenThroughTheVirtualDriveSurvivesARestart) {
  const std::filesystem::path data = root_ / "data.bin";
  {
    std::mt19937 random(7);
    std::ofstream out(data, std::ios::binary);
    for (int i = 0; i < (1 << 20); ++i) out.put(static_cast<char>(random()));
  }
  {
    host_test::StartedService server;
    ASSERT_NO_FATAL_FAILURE(StartService(server));
    CreateDrivesAndGroup();
    dvapi::ExtendedVirtualDriveCreateRequest vd;
    vd.set_dg_id(0);
    vd.set_all_size(true);
    dvapi::ExtendedVirtualDriveCreateReply vd_reply;
    const grpc::Status status =
        private_->ExtendedVirtualDriveCreate(call_context().get(), vd, &vd_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(Tool("vd-write 0 0 0 " + data.string()), 0);
    ASSERT_EQ(Tool("vd-verify 0 0 0 " + data.string()), 0);
    ASSERT_TRUE(server.Stop(60s)) << server.tool_output() << host_test::server_log();
  }
  host_test::StartedService restarted;
  ASSERT_NO_FATAL_FAILURE(StartService(restarted));
  EXPECT_EQ(GroupCount(), 1);
  EXPECT_EQ(Tool("vd-verify 0 0 0 " + data.string()), 0);
}

TEST_F(ConsoleEndToEnd, AFailedStartUpStillServesTheApiAndStopsOnCtrlC) {
  UseMachineWith("gpu", "");  // no GPU: the core's initialisation fails
  ServerProcess server({"debug"});
  ASSERT_TRUE(wait_for_ping(kConsolePort, 30s)) << host_test::server_log();
  dvapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(call_context().get(), {}, &status).ok());
  EXPECT_FALSE(status.service_ready());
  dvapi::DriveGroupListReply groups;
  const grpc::Status refused = public_->DriveGroupList(call_context().get(), {}, &groups);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "Service not activated");
  server.Interrupt();
  EXPECT_EQ(server.Wait(30s), 0);
}

// The test's own port, below the ephemeral range, so nothing else holds it.
TEST_F(ServerEndToEnd, ATakenPortStopsTheRunWithItsUndoSteps) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // past a previous test's closing connections
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_NO_FATAL_FAILURE(Install());
  host_test::StartedService server;
  ASSERT_TRUE(server.Start(port_)) << server.tool_output();
  EXPECT_TRUE(server.WaitEnded(60s)) << host_test::server_log();
  ::close(taken);
  const std::string log = host_test::server_log();
  EXPECT_NE(log.find("[error] Failed to start gRPC server on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << log;
  // The test runs as root: its account stands as PID 0x80000000 + uid.
  EXPECT_NE(log.find("[error] 127.0.0.1:" + std::to_string(port_) + " is held by PID 2147483648"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Server listening"), std::string::npos);
}

TEST_F(ServerEndToEnd, ASecondServerChangesNothingAndTheFirstKeepsServing) {
  host_test::StartedService first;
  ASSERT_NO_FATAL_FAILURE(StartService(first));
  CreateDrivesAndGroup();
  const std::string config = host_test::read_text(plat::host_path(get_config_path()));
  const std::string machine_state = MachineOwners();

  host_test::StartedService second;
  ASSERT_TRUE(second.Start(port_)) << second.tool_output();
  EXPECT_TRUE(second.WaitEnded(60s));
  EXPECT_NE(host_test::server_log().find("[error] Another dravo_server instance is running"),
            std::string::npos);
  EXPECT_EQ(host_test::read_text(plat::host_path(get_config_path())), config);
  EXPECT_EQ(MachineOwners(), machine_state);
  EXPECT_EQ(GroupCount(), 1);
  EXPECT_TRUE(first.Stop(60s)) << first.tool_output() << host_test::server_log();
}

constexpr uid_t kNobody = 65534;

// Runs `command` through the shell as the unprivileged account nobody; its exit code.
int run_as_nobody(const std::string& command) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerEndToEnd, OnlyAdministratorsManageTheServer) {
  host_test::StartedService server;
  ASSERT_NO_FATAL_FAILURE(StartService(server));
  const std::string port = std::to_string(port_);
  const auto dravoctl = [&](const std::string& words) {
    return std::string(DRAVOCTL_PROGRAM) + " " + words + " --daemon-port " + port;
  };
  EXPECT_EQ(run_as_nobody(dravoctl("list dg")), 7) << host_test::server_log();
  EXPECT_EQ(run_as_nobody(dravoctl("delete dg 0")), 7);
  EXPECT_EQ(run_as_nobody(std::string(DRAVO_API_PROBE) + " listen " + port + " 5"), 1);
  EXPECT_EQ(run_as_nobody(std::string(DRAVO_API_PROBE) + " ping " + port + " 5"), 0) << "Ping stays open";
  EXPECT_EQ(std::system((dravoctl("list dg") + " >/dev/null 2>&1").c_str()), 0) << "root may";

  // Nor may another account read what the server keeps.
  CreateDrivesAndGroup();
  for (const std::string& file :
       {get_config_path(), get_event_db_path(), get_log_file_path(), get_stdout_log_path()}) {
    const std::filesystem::path host = plat::host_path(file);
    EXPECT_EQ(std::filesystem::status(host).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
    EXPECT_NE(run_as_nobody("cat '" + host.string() + "'"), 0) << file;
  }
  const std::string log = host_test::server_log();
  EXPECT_NE(log.find("[warning] Refused a management call from ipv4:127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_TRUE(server.Stop(60s)) << server.tool_output();
}

// A hostile local account (nobody) against the management API.

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The bytes of `fd`'s stream the far end has acknowledged.
std::uint64_t bytes_acked(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_bytes_acked : 0;
}

// Whether a line of `log` names the peer 127.0.0.1:`port` (a refusal or a
// caller that cannot be told).
bool names_peer(const std::string& log, std::uint16_t port) {
  const std::string peer = "from ipv4:127.0.0.1:" + std::to_string(port);
  for (std::size_t at = log.find(peer); at != std::string::npos; at = log.find(peer, at + 1))
    if (!std::isdigit(static_cast<unsigned char>(log[at + peer.size()]))) return true;
  return false;
}

// `request` followed by unknown fields (number 1000, varint 0) up to `size`
// bytes: the server parses them all before the method runs. The largest
// message the server takes is 1 MiB.
std::string padded(const google::protobuf::Message& request, std::size_t size) {
  std::string bytes = request.SerializeAsString();
  while (bytes.size() + 3 <= size) bytes += std::string("\xC0\x3E\x00", 3);
  return bytes;
}

// nobody sends DriveGroupDelete padded so that parsing it holds the handler
// a while, and resets its connection once the server has every byte; the
// administrator's next connection takes the same address and port at once.
// Judged by who holds them when the handler runs, the call was carried out.
TEST_F(ServerEndToEnd, ACallIsJudgedByItsOwnConnectionNotByItsPortsNextHolder) {
  host_test::StartedService server;
  ASSERT_NO_FATAL_FAILURE(StartService(server));
  ASSERT_NO_FATAL_FAILURE(CreateDrivesAndGroup());
  const int made = sim_test::connection_made_by(kNobody, static_cast<std::uint16_t>(port_));
  ASSERT_GE(made, 0);
  const std::uint16_t peer_port = local_port(made);
  const auto channel = grpc::CreateInsecureChannelFromFd("nobody", made);
  dvapi::DriveGroupDeleteRequest request;
  request.add_dg_ids(0);
  const grpc::Slice slice(padded(request, (1 << 20) - 16));
  grpc::ByteBuffer message(&slice, 1);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::ByteBuffer reply;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/dvapi.DravoAPIPublic/DriveGroupDelete", grpc::StubOptions(),
                 &message, &reply, [&](grpc::Status status) { done.set_value(std::move(status)); });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (bytes_acked(made) < slice.size() && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ASSERT_GE(bytes_acked(made), slice.size());

  // A disconnect sends a reset and frees the port at once.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ASSERT_EQ(::connect(made, &unspecified, sizeof unspecified), 0);
  const int administrator = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopback(peer_port), ours = loopback(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(administrator, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(administrator, reinterpret_cast<const sockaddr*>(&ours), sizeof ours), 0);
  EXPECT_NE(done.get_future().get().error_code(), grpc::StatusCode::OK);

  // The handler has run once the server has refused the call, or carried it out.
  while (!names_peer(host_test::server_log(), peer_port) && GroupCount() == 1 &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(GroupCount(), 1) << host_test::server_log();
  ::close(administrator);
  EXPECT_TRUE(server.Stop(60s)) << server.tool_output();
}

// The server's resident memory, KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// An administrator's command in a process of its own, over a connection of its own.
int administrator_lists_groups(int port) {
  return std::system((std::string(DRAVOCTL_PROGRAM) + " list dg --daemon-port " +
                      std::to_string(port) + " >/dev/null 2>&1")
                         .c_str());
}

// The server starts with 128 descriptors and may take 512; nobody holds 600
// idle connections past the HTTP/2 preface. Before, the server's descriptors
// ran out, gRPC's listener stopped accepting for good and every call, root's
// included, failed.
TEST_F(ServerEndToEnd, IdleConnectionsOfAnotherAccountLeaveAdministratorsTheirCalls) {
  ASSERT_NO_FATAL_FAILURE(Install());
  host_test::StartedService server;
  const host_test::Result started = host_test::run(
      "/bin/sh", {"-c", "ulimit -Sn 128 && ulimit -Hn 512 && exec " DRAVO_SIM_TOOL
                        " start-service DravoServer -p " + std::to_string(port_)});
  ASSERT_TRUE(started.code == 0 && server.Adopt(started.output)) << started.output;
  ASSERT_TRUE(wait_for_ping(port_, 60s)) << host_test::server_log();
  ASSERT_EQ(host_test::port_listener_problem(port_, server.pid()), "");

  const host_test::HostilePeer idle(port_, host_test::HostilePeer::idle(600));
  ASSERT_TRUE(idle.ready());
  EXPECT_EQ(administrator_lists_groups(port_), 0) << host_test::server_log();
  EXPECT_TRUE(server.Stop(60s)) << server.tool_output();
}

// nobody opens 32 streams of 4 MiB messages on one connection and sends all
// but each message's last byte. Before, the server held all 128 MiB.
TEST_F(ServerEndToEnd, UnfinishedMessagesOfAnotherAccountHoldLittleOfTheServersMemory) {
  host_test::StartedService server;
  ASSERT_NO_FATAL_FAILURE(StartService(server));
  const long before = resident_kib(server.pid());
  const host_test::HostilePeer unfinished(port_, host_test::HostilePeer::unfinished(32, 4 << 20));
  ASSERT_TRUE(unfinished.ready());
  EXPECT_LT(resident_kib(server.pid()) - before, 64 * 1024);
  EXPECT_EQ(administrator_lists_groups(port_), 0) << host_test::server_log();
  EXPECT_TRUE(server.Stop(60s)) << server.tool_output();
}

// The server's peak threads and resident memory (KiB) while a flood runs,
// sampled from /proc every 10 ms.
class ServerPeaks {
 public:
  explicit ServerPeaks(pid_t pid) : pid_(pid), sampler_([this] { Sample(); }) {}
  ~ServerPeaks() { Stop(); }
  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  long threads() const { return threads_; }
  long resident_kib() const { return resident_kib_; }

 private:
  void Sample() {
    while (!stop_) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
          threads_ = std::max(threads_.load(), std::strtol(line.c_str() + 8, nullptr, 10));
        if (line.rfind("VmRSS:", 0) == 0)
          resident_kib_ = std::max(resident_kib_.load(), std::strtol(line.c_str() + 6, nullptr, 10));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0};
  std::atomic<long> resident_kib_{0};
  std::thread sampler_;
};

// How many of `count` DriveGroupList calls, each on a connection of its own,
// answer OK within `limit`. Each request carries 256 KiB in a field the
// server skips, so that it needs room in the memory gRPC may hold.
int administrator_calls_answered(int port, int count, std::chrono::seconds limit) {
  static int connection = 0;
  dvapi::DriveGroupListRequest request;
  request.GetReflection()->MutableUnknownFields(&request)->AddLengthDelimited(
      1000, std::string(256 << 10, 'x'));
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt("dravo.test.connection", ++connection);  // no subchannel shared
    const auto stub = dvapi::DravoAPIPublic::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + limit);
    dvapi::DriveGroupListReply reply;
    answered += stub->DriveGroupList(&context, request, &reply).ok();
  }
  return answered;
}

// nobody floods the port in the ways that act on gRPC before any handler
// runs, each beside an administrator's calls on new connections, made while
// the flood goes on and again once it holds what it made. Before, a header
// value that never ended grew the server by hundreds of MB and starved the
// calls, and calls reset at once or sent before the settings were
// acknowledged started hundreds of threads. Unfinished messages, opened
// again as the quota cancelled them, kept the one memory quota that
// administrators' calls needed too full, and its reclaimers closed their
// connections.
TEST_F(ServerEndToEnd, FloodsOfAnotherAccountCostBoundedThreadsAndMemory) {
  using host_test::HostilePeer;
  struct Flood {
    const char* name;
    HostilePeer::Plan plan;
  } floods[] = {
      {"a header value that never ends", HostilePeer::endless_header(8, 15)},
      {"calls reset at once", HostilePeer::reset_calls(1, 3000, 30)},
      {"calls before the settings are acknowledged", HostilePeer::unacknowledged_calls(3000, 30)},
      {"unfinished messages", HostilePeer::refilled(8, 1 << 20, 16, 10)},
  };
  // The bound on other accounts' connections (32 threads, 64 MB), with room
  // for the threads of the administrator's own calls.
  constexpr long kMaxAddedThreads = 32 + 8;
  constexpr long kMaxAddedKib = 64 * 1024;
  constexpr int kCalls = 20;
  host_test::StartedService server;
  ASSERT_NO_FATAL_FAILURE(StartService(server));
  ASSERT_EQ(administrator_calls_answered(port_, 1, 60s), 1) << host_test::server_log();
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    ServerPeaks before(server.pid());
    std::this_thread::sleep_for(100ms);
    before.Stop();
    ServerPeaks peaks(server.pid());
    auto peer = std::async(std::launch::async,
                           [&] { return std::make_unique<HostilePeer>(port_, flood.plan); });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(administrator_calls_answered(port_, kCalls, 5s), kCalls);
    const std::unique_ptr<HostilePeer> holding = peer.get();
    ASSERT_TRUE(holding->ready());
    EXPECT_EQ(administrator_calls_answered(port_, kCalls, 5s), kCalls);
    std::this_thread::sleep_for(1s);
    peaks.Stop();
    EXPECT_LE(peaks.threads() - before.threads(), kMaxAddedThreads);
    EXPECT_LE(peaks.resident_kib() - before.resident_kib(), kMaxAddedKib);
  }
  EXPECT_TRUE(server.Stop(60s)) << server.tool_output();
}

// The program without the server run, or with a run that cannot begin.
TEST_F(ServerEndToEnd, VersionGoesToTheCallerWhileTheLogsGetTheirHeaders) {
  const std::string out = root_ / "out.txt";
  ASSERT_EQ(std::system((std::string(DRAVO_SERVER_PROGRAM) + " -V >" + out).c_str()), 0);
  EXPECT_EQ(host_test::read_text(out), std::string(DRAVO_VERSION_TEXT) + "\n");
  EXPECT_EQ(host_test::stdout_log().rfind("========[", 0), 0u) << host_test::stdout_log();
  EXPECT_NE(host_test::server_log().find("[error] ========DravoServer startup!========"),
            std::string::npos);
}

// A log folder that is a file: every verb still runs, on the console sink alone.
TEST_F(ServerEndToEnd, AnUnopenableLogFileLeavesTheVerbsWorking) {
  const std::filesystem::path logs = plat::host_path(get_log_file_path()).parent_path();
  std::filesystem::remove_all(logs);
  std::ofstream(logs) << "not a folder";
  const std::string out = root_ / "out.txt";
  ASSERT_EQ(std::system((std::string(DRAVO_SERVER_PROGRAM) + " -v >" + out + " 2>&1").c_str()), 0);
  const std::string text = host_test::read_text(out);
  EXPECT_EQ(text.rfind("Warning: cannot open the log file ", 0), 0u) << text;
  EXPECT_NE(text.find("\n" DRAVO_VERSION_TEXT "\n"), std::string::npos) << text;
}

TEST_F(ConsoleEndToEnd, ARunWithoutDriverOrConfigurationEndsWithItsCode) {
  std::ofstream(plat::host_path(get_config_path())) << "not a configuration";
  UseMachineWith("storage_driver", "storage_driver:\n  present: false\n");
  ServerProcess no_driver({"debug"});
  EXPECT_EQ(no_driver.Wait(60s), static_cast<std::uint8_t>(-19));
  EXPECT_NE(host_test::server_log().find("[error] Failed to open dravo kernel interface"),
            std::string::npos);
  EXPECT_EQ(host_test::server_log().find("dravo config"), std::string::npos);

  ::unsetenv("DRAVO_SIM_MACHINE");
  ServerProcess bad_config({"debug"});
  EXPECT_EQ(bad_config.Wait(60s), static_cast<std::uint8_t>(-9));
  EXPECT_NE(host_test::server_log().find("[error] Failed to initialize dravo config"),
            std::string::npos);
}

}  // namespace
