// What the administrator check adds to a call: Ping, which is not checked,
// against DriveGroupList, which is (the service runs in process over a core
// that is gone, so both answer UNAVAILABLE at once, the second right after
// the check), and the two connection lookups the check makes; on a quiet
// machine and beside 1 and 8 processes of the account nobody that hold as
// many descriptors as their hard limit allows (20,000 here), 1,000 of them
// TCP sockets. The check asks for the peer's connection alone, so the others
// should not count.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/testing/holding_child.h"
#include "server/core/dravo_service.h"
#include "platform/win32_tcp_table.h"
#include "server/host/management_listener.h"
#include "server/host/public_service.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kConnectionsEach = 500;  // two sockets each

// A process of the account nobody holding all the descriptors it may until
// it is dropped.
class DescriptorHolder {
 public:
  bool held() const { return child_.ready(); }

 private:
  static bool HoldDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      return false;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, kConnectionsEach) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    for (int i = 0; i < kConnectionsEach; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0)
        return false;
    }
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (::fcntl(file, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    return file >= 0;  // the descriptors run out at the limit
  }

  sim_test::HoldingChild child_{HoldDescriptors};
};

// The public service in process over a gone core, and an administrator's stub.
class Services {
 public:
  Services() {
    grpc::ServerBuilder builder;
    listener_->Attach(builder);
    builder.RegisterService(&public_);
    server_ = builder.BuildAndStart();
    listener_->Start();
    stub_ = dvapi::DravoAPIPublic::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(listener_->port()), grpc::InsecureChannelCredentials()));
  }
  ~Services() {
    listener_->Stop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
  }
  dvapi::DravoAPIPublic::Stub& stub() { return *stub_; }

 private:
  DravoPublicService public_{std::weak_ptr<DravoService>()};
  std::unique_ptr<ManagementListener> listener_ = ManagementListener::Open(0);
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> stub_;
};

// state.range(0) holders, the benchmark skipped when one cannot hold its
// descriptors. Each holder keeps copies of the release pipes of those made
// before it, so they are released last first.
class Holders {
 public:
  explicit Holders(benchmark::State& state) {
    for (int i = 0; i < state.range(0); ++i) {
      all_.push_back(std::make_unique<DescriptorHolder>());
      if (all_.back()->held()) continue;
      state.SkipWithError("a holder could not take its descriptors");
      return;
    }
  }
  ~Holders() {
    while (!all_.empty()) all_.pop_back();
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

 private:
  std::vector<std::unique_ptr<DescriptorHolder>> all_;
};

// Runs `call` (the status it expects) beside state.range(0) descriptor holders.
template <typename Call>
void run_beside_holders(benchmark::State& state, grpc::StatusCode expected, Call call) {
  const Holders holders(state);
  if (state.error_occurred()) return;
  Services services;
  for (auto _ : state) {
    const grpc::Status status = call(services.stub());
    if (status.error_code() != expected) return state.SkipWithError(status.error_message().c_str());
  }
}

void BM_Ping(benchmark::State& state) {
  run_beside_holders(state, grpc::StatusCode::UNAVAILABLE, [](dvapi::DravoAPIPublic::Stub& stub) {
    grpc::ClientContext context;
    dvapi::PingReply reply;
    return stub.Ping(&context, {}, &reply);
  });
}

void BM_CheckedDriveGroupList(benchmark::State& state) {
  run_beside_holders(state, grpc::StatusCode::UNAVAILABLE, [](dvapi::DravoAPIPublic::Stub& stub) {
    grpc::ClientContext context;
    dvapi::DriveGroupListReply reply;
    return stub.DriveGroupList(&context, {}, &reply);
  });
}

// The check's own part of a call: the two rows it asks for (the peer's and
// our mirror of it), on a connection this process holds.
void BM_ConnectionLookups(benchmark::State& state) {
  const Holders holders(state);
  if (state.error_occurred()) return;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{}, peer{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof server;
  ::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
  ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  length = sizeof peer;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&peer), &length);
  for (auto _ : state) {
    plat::MIB_TCPROW_OWNER_PID theirs{0, peer.sin_addr.s_addr, peer.sin_port, server.sin_addr.s_addr,
                                      server.sin_port, 0};
    plat::MIB_TCPROW_OWNER_PID ours{0, server.sin_addr.s_addr, server.sin_port, peer.sin_addr.s_addr,
                                    peer.sin_port, 0};
    if (plat::GetTcpConnectionOwner(&theirs) != plat::NO_ERROR ||
        plat::GetTcpConnectionOwner(&ours) != plat::NO_ERROR) {
      state.SkipWithError("the connection was not found");
      break;
    }
  }
  for (const int socket : {accepted, client, listener}) ::close(socket);
}

double smallest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }
double largest(const std::vector<double>& times) { return *std::max_element(times.begin(), times.end()); }

void holders_and_spread(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("holders")->Arg(0)->Arg(1)->Arg(8);
  benchmark->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime()->Repetitions(5);
  benchmark->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest);
}

BENCHMARK(BM_Ping)->Apply(holders_and_spread);
BENCHMARK(BM_CheckedDriveGroupList)->Apply(holders_and_spread);
BENCHMARK(BM_ConnectionLookups)->Apply(holders_and_spread);

}  // namespace

BENCHMARK_MAIN();
