// The management plane against the real dravo_server on a simulated machine
// with 32 NVMe drives (mgmt_machine.yaml), as an operator meets it:
// - `dravoctl list pd` with 32 physical drives against `dravoctl version`, as
//   whole processes: listing 32 drives should cost at most twice a call that
//   lists nothing;
// - a configuration commit (CCSetPolicy, which changes one field and commits)
//   with 32 drives against one: every drive gets its copy, written side by
//   side, so 32 should take at most 4 times as long;
// - `dravoctl create pd` of 32 drives, and a restart (stop, start, first Ping)
//   with those 32 PDs configured, on a 128-drive machine (mgmt_machine_128.yaml)
//   against the 32-drive one: the work is per PD, so the machine's other 96
//   drives should add at most half.
// The server runs as the service on a port of the bench's own (22999, below
// the ephemeral range), which the run holds machine-wide as the tests hold theirs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "dravoapi_public_service.grpc.pb.h"
#include "server/host/api_probe.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/started_service.h"

extern char** environ;

namespace {

constexpr int kPort = 22999;
constexpr int kDrives = 32;

std::string drive_nqn(int index) { return "nqn.2024-01.com.dravo:bench-nvme-" + std::to_string(index); }

// Runs `program` with `args`, its output discarded; the exit code, or -1.
int run_quiet(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The model name /proc/cpuinfo gives, with the number of processors.
std::string processor_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string model = "unknown";
  int count = 0;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    if (count++ == 0) model = line.substr(line.find(':') + 2);
  }
  return model + " (" + std::to_string(count) + " processors)";
}

// A fresh machine root, the server started on it and the drives made PDs on demand.
class ServerRig {
 public:
  explicit ServerRig(std::string machine)
      : machine_(std::move(machine)),
        root_(std::filesystem::temp_directory_path() / ("dravo-mgmt-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "linux");
    ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);
    ::setenv("DRAVOCTL_ROOT", (root_ / "linux").c_str(), 1);
    ::setenv("DRAVO_SIM_MACHINE", machine_.c_str(), 1);
  }
  ~ServerRig() {
    stub_.reset();
    if (server_) {
      server_->Stop(std::chrono::seconds(60));
      server_.reset();
    }
    std::filesystem::remove_all(root_);
  }
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  // False, with the cause on standard error, when the server does not come up.
  bool Start() {
    if (run_quiet(DRAVO_SIM_TOOL, {"install"}) != 0) return fail("dravo-sim install failed");
    if (run_quiet(DRAVO_SERVER_PROGRAM, {"install"}) != 0) return fail("dravo_server install failed");
    if (!StartServer()) return false;
    stub_ = dvapi::DravoAPIPublic::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(kPort), grpc::InsecureChannelCredentials()));
    return true;
  }

  // Stops the server and starts it again on the same machine, until it answers
  // Ping with its PDs back; false when it does not stop or come back whole.
  bool Restart() {
    if (!server_->Stop(std::chrono::seconds(120))) return fail("dravo_server does not stop");
    server_.reset();
    return StartServer() && ListedPds() == pds_;
  }

  // Makes the first `count` drives PDs; false when they cannot be had.
  bool EnsurePds(int count) {
    if (count < pds_) return false;
    std::vector<std::string> args{"create", "pd", "-q", "--daemon-port", std::to_string(kPort)};
    for (int i = pds_; i < count; ++i) args.push_back(drive_nqn(i));
    if (count > pds_ && run_quiet(DRAVOCTL_PROGRAM, args) != 0) return false;
    pds_ = count;
    return ListedPds() == count;
  }

  // One configuration change and its commit, the policy flipped each time.
  bool Commit() {
    dvapi::CCSetPolicyRequest request;
    request.set_policy(flip_ ? dvapi::CCP_AUTO_FIX : dvapi::CCP_STOP_ON_ERROR);
    flip_ = !flip_;
    grpc::ClientContext context;
    dvapi::Void reply;
    return stub_->CCSetPolicy(&context, request, &reply).ok();
  }

  const std::string& machine() const { return machine_; }

 private:
  bool StartServer() {
    server_.emplace();
    if (!server_->Start(kPort)) return fail("dravo-sim start-service failed");
    if (!wait_for_ping(kPort, std::chrono::seconds(300))) return fail("dravo_server does not answer Ping");
    return true;
  }

  bool fail(const char* cause) {
    std::fprintf(stderr, "mgmt_plane_bench: %s\n", cause);
    return false;
  }

  int ListedPds() {
    grpc::ClientContext context;
    dvapi::PhysicalDriveListIDReply reply;
    if (!stub_->PhysicalDriveListID(&context, dvapi::PhysicalDriveListIDRequest(), &reply).ok()) return -1;
    return reply.pd_ids_size();
  }

  std::string machine_;
  std::filesystem::path root_;
  host_test::PortLock port_lock_{kPort};
  std::optional<host_test::StartedService> server_;
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> stub_;
  int pds_ = 0;
  bool flip_ = false;
};

const char* const kMachine32 = DRAVO_BENCH_MACHINE_DIR "/mgmt_machine.yaml";
const char* const kMachine128 = DRAVO_BENCH_MACHINE_DIR "/mgmt_machine_128.yaml";
const char* machine_file(int drives) { return drives == 128 ? kMachine128 : kMachine32; }

// One server at a time holds the console port: a rig on another machine, or a
// fresh one, replaces the running rig.
std::unique_ptr<ServerRig> rig_instance;

ServerRig* fresh_rig(const std::string& machine) {
  rig_instance.reset();
  rig_instance = std::make_unique<ServerRig>(machine);
  if (!rig_instance->Start()) rig_instance.reset();
  return rig_instance.get();
}

ServerRig* rig_on(const std::string& machine) {
  if (rig_instance && rig_instance->machine() == machine) return rig_instance.get();
  return fresh_rig(machine);
}

void time_dravoctl(benchmark::State& state, int pds, std::vector<std::string> args) {
  args.insert(args.end(), {"--daemon-port", std::to_string(kPort)});
  ServerRig* rig = rig_on(kMachine32);
  if (!rig || !rig->EnsurePds(pds)) return state.SkipWithError("the PDs could not be created");
  for (auto _ : state)
    if (run_quiet(DRAVOCTL_PROGRAM, args) != 0) return state.SkipWithError("dravoctl failed");
}

void BM_DravoctlVersion(benchmark::State& state) { time_dravoctl(state, kDrives, {"version"}); }
void BM_DravoctlListPd(benchmark::State& state) { time_dravoctl(state, kDrives, {"list", "pd"}); }

void BM_Commit(benchmark::State& state) {
  ServerRig* rig = rig_on(kMachine32);
  if (!rig || !rig->EnsurePds(static_cast<int>(state.range(0))))
    return state.SkipWithError("the PDs could not be created");
  for (auto _ : state)
    if (!rig->Commit()) return state.SkipWithError("CCSetPolicy failed");
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One `dravoctl create pd` of 32 drives on a fresh machine of range(0) drives.
void BM_CreatePds(benchmark::State& state) {
  const char* machine = machine_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ServerRig* rig = fresh_rig(machine);
    if (!rig) return state.SkipWithError("the server does not start");
    const Clock::time_point start = Clock::now();
    if (!rig->EnsurePds(kDrives)) return state.SkipWithError("the PDs could not be created");
    state.SetIterationTime(seconds_since(start));
  }
}

// A restart with 32 PDs configured on the machine of range(0) drives.
void BM_Restart(benchmark::State& state) {
  ServerRig* rig = rig_on(machine_file(static_cast<int>(state.range(0))));
  if (!rig || !rig->EnsurePds(kDrives)) return state.SkipWithError("the PDs could not be created");
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!rig->Restart()) return state.SkipWithError("the restart failed");
    state.SetIterationTime(seconds_since(start));
  }
}

// Registered in the order the PDs grow: one, then all 32; then the machines.
BENCHMARK(BM_Commit)->Arg(1)->Arg(kDrives)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DravoctlVersion)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_DravoctlListPd)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CreatePds)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_Restart)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The console report, and each benchmark's mean real time per iteration kept
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      failed_ = failed_ || run.error_occurred;
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string& args = run.run_name.args;
      const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      seconds_[name] += run.real_accumulated_time / static_cast<double>(run.iterations);
      ++counts_[name];
    }
  }

  std::optional<double> mean(const std::string& name) const {
    const auto found = seconds_.find(name);
    if (found == seconds_.end()) return std::nullopt;
    return found->second / counts_.at(name);
  }

  bool failed() const { return failed_; }

 private:
  std::map<std::string, double> seconds_;
  std::map<std::string, int> counts_;
  bool failed_ = false;
};

void print_ratio(const RatioReporter& report, const char* label, const std::string& top,
                 const std::string& bottom, double aim) {
  const std::optional<double> a = report.mean(top), b = report.mean(bottom);
  if (!a || !b) return;
  std::printf("%-52s %6.2f  (aim: at most %g)\n", label, *a / *b, aim);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string processor = processor_name();
  benchmark::AddCustomContext("processor", processor);
  RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  rig_instance.reset();
  std::printf("\nprocessor: %s\n", processor.c_str());
  print_ratio(report, "dravoctl list pd (32 PDs) / dravoctl version", "BM_DravoctlListPd", "BM_DravoctlVersion", 2);
  print_ratio(report, "commit to 32 drives / commit to 1 drive", "BM_Commit/32", "BM_Commit/1", 4);
  print_ratio(report, "create pd of 32, 128-drive / 32-drive machine", "BM_CreatePds/128", "BM_CreatePds/32", 1.5);
  print_ratio(report, "restart with 32 PDs, 128-drive / 32-drive machine", "BM_Restart/128", "BM_Restart/32", 1.5);
  return report.failed() ? 1 : 0;
}
