// `dravoctl restore config` as a process on a machine whose member drives sit behind the
// RAID driver with crafted configuration copies: the controllers move, the copies are
// listed, the operator's answers are read from standard input and dravo.conf is written.
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "client/tests/dravoctl_run.h"
#include "client/tests/meta_copy.h"
#include "client/tests/read_text.h"
#include "dravoapi_private.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/paths.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/services/service_status_file.h"
#include "platform/sim/testing/fresh_root.h"
#include "platform/win32_mutex.h"
#include "platform/win32_service.h"
#include "proto/ping_answer_mask.h"
#include "proto/server_instance_mutex.h"

namespace dravoctl::testing {
namespace {

namespace fs = std::filesystem;
using sim::ControllerOwner;

constexpr char kMachine[] = R"(
storage_driver: {present: false}
nvme:
  defaults: {size: 128MiB, owner: inbox}
  controllers:
    - {id: m0, pci: "0000:21:00.0", serial: "S0", nqn: "nqn.t:m0"}
    - {id: m1, pci: "0000:23:00.0", serial: "S1", nqn: "nqn.t:m1"}
    - {id: m2, pci: "0000:25:00.0", serial: "S2", nqn: "nqn.t:m2"}
disks:
  - {id: boot, bus: sata, product: "Boot", serial: "B0", size: 80MiB, wwid: "naa.50014ee0d5a1b001"}
)";
constexpr char kConf[] = R"(C:\Program Files\Ostrevo\conf\dravo.conf)";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Answers the presence check as the server would, or echoes the seed as something else
// on the port would (a stopped server, answered at once).
class PingOnly final : public dvapi::DravoAPIPublic::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const dvapi::PingRequest* r, dvapi::PingReply* a) override {
    a->set_seed(r->seed() ^ (server_running ? dvapi::PingAnswerMask : 0));
    return grpc::Status::OK;
  }
  std::atomic<bool> server_running{false};
};

class RestoreConfig : public sim_test::FreshRoot {
 protected:
  // The members' copies of one system (epochs 11, 12, 13; the last two equally new) are
  // written while the controllers are the system's, then the RAID driver takes them.
  void SetUp() override {
    FreshRoot::SetUp();
    const fs::path machine_file = root_ / "machine.yaml";
    std::ofstream(machine_file) << kMachine;
    ::setenv("DRAVO_SIM_MACHINE", machine_file.c_str(), 1);
    std::string error;
    ASSERT_EQ(sim::Machine::reset(kMachine, &error), 0) << error;
    constexpr std::uint64_t kTimes[] = {1700000000, 1700000300, 1700000300};
    for (int i = 0; i < 3; ++i) {
      dvapi::DravoConfig config;
      config.set_config_epoch(11 + i);
      MetaCopy copy{config.SerializeAsString(), kTimes[i]};
      copy.uuid_first = 0x20;
      WriteDisk(1 + i, MetaOffset(128ull << 20), MetaBytes(copy));
    }
    for (const char* id : {"m0", "m1", "m2"})
      ASSERT_EQ(sim::Machine::get().set_owner(id, ControllerOwner::Dravo), 0);
    fs::create_directories(plat::host_path(R"(C:\Program Files\Ostrevo\conf)"));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&ping_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    ::unsetenv("DRAVO_SIM_MACHINE");
  }

  Outcome Restore(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"restore", "config"});
    args.insert(args.end(), {"--daemon-port", std::to_string(port_)});
    return RunDravoctl(args, input);
  }
  // The epoch of the configuration dravo.conf holds; 0 without the file.
  std::uint64_t WrittenEpoch() {
    std::ifstream in(plat::host_path(kConf), std::ios::binary);
    if (!in) return 0;
    dvapi::DravoConfig config;
    return config.ParseFromIstream(&in) ? config.config_epoch() : 0;
  }

  int port_ = 0;
  PingOnly ping_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(RestoreConfig, AutoMovesTheControllersAndWritesTheHighestEpoch) {
  port_ = 1;  // nothing listens: an unreachable server counts as stopped
  const Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.err, "Skip \\\\.\\PhysicalDrive0: no config found\n")) << run.err;
  EXPECT_TRUE(Has(run.out, "Found the following configs:\n0: Device \\\\.\\PhysicalDrive")) << run.out;
  EXPECT_TRUE(Has(run.out, ", UUID 20212223-2425-2627-2829-2a2b2c2d2e2f, Epoch 11, Time ")) << run.out;
  EXPECT_TRUE(Has(run.out, "Automatically selected 2: Device ")) << run.out;
  EXPECT_TRUE(Has(run.out, "Restore to C:\\Program Files\\Ostrevo\\conf\\dravo.conf\n")) << run.out;
  EXPECT_TRUE(Has(run.err, "Restore config dravo.conf successfully.")) << run.err;
  EXPECT_EQ(WrittenEpoch(), 13u);
  for (const char* id : {"m0", "m1", "m2"}) EXPECT_EQ(sim::Machine::get().owner(id), ControllerOwner::Inbox);
}

// A drive moved in from another system carries another UUID: --auto leaves the choice to
// the operator, whose listing still shows every copy.
TEST_F(RestoreConfig, AutoRefusesCopiesOfSeveralSystems) {
  port_ = 1;
  for (const char* id : {"m0", "m1", "m2"})
    ASSERT_EQ(sim::Machine::get().set_owner(id, ControllerOwner::Inbox), 0);
  dvapi::DravoConfig config;
  config.set_config_epoch(99);
  MetaCopy foreign{config.SerializeAsString(), 1800000000};
  foreign.uuid_first = 0x60;
  WriteDisk(3, MetaOffset(128ull << 20), MetaBytes(foreign));

  Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Configs of several systems found; run without --auto")) << run.err;
  EXPECT_TRUE(Has(run.out, "2: Device \\\\.\\PhysicalDrive3, UUID 60616263-")) << run.out;
  EXPECT_EQ(WrittenEpoch(), 0u);

  run = Restore({}, "2\ny\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(WrittenEpoch(), 99u);
}

// The file the server reads is never truncated: the new bytes replace it whole, the old ones
// stay as dravo.conf.bak (an earlier backup as dravo.conf.bak.<n>), and a step that fails
// leaves dravo.conf as it was.
TEST_F(RestoreConfig, TheOldFileStaysUntilTheNewOneIsWhole) {
  port_ = 1;
  const fs::path conf = plat::host_path(kConf);
  const fs::path temporary = conf.string() + ".tmp";
  std::ofstream(conf) << "old";
  fs::create_directories(temporary);  // the temporary file cannot be made
  Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Failed to export dravo config, err = ")) << run.err;
  EXPECT_EQ(ReadText(conf), "old");

  // A link in the temporary's or the copy's place is not followed: its target keeps its bytes.
  fs::remove(temporary);
  const fs::path target = root_ / "precious";
  std::ofstream(target) << "keep";
  for (const fs::path& link : {temporary, fs::path(conf.string() + ".bak")}) {
    SCOPED_TRACE(link.string());
    fs::create_symlink(target, link);
    run = Restore({"--auto"});
    EXPECT_EQ(run.code, 9);
    EXPECT_TRUE(Has(run.err, "Failed to export dravo config, err = ")) << run.err;
    EXPECT_EQ(ReadText(target), "keep");
    EXPECT_EQ(ReadText(conf), "old");
    fs::remove(link);
  }

  fs::remove(temporary);
  run = Restore({"--auto"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(WrittenEpoch(), 13u);
  EXPECT_EQ(ReadText(conf.string() + ".bak"), "old");
  EXPECT_FALSE(fs::exists(temporary));
  for (const fs::path& file : {conf, fs::path(conf.string() + ".bak")})  // Administrators and SYSTEM
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600)) << file;

  // Later restores keep every earlier backup, the first of them the only copy of the original.
  const std::string first_restored = ReadText(conf);
  for (int restore = 2; restore <= 3; ++restore) {
    run = Restore({"--auto"});
    EXPECT_EQ(run.code, 0) << run.err;
  }
  EXPECT_EQ(ReadText(conf.string() + ".bak.1"), "old");
  EXPECT_EQ(ReadText(conf.string() + ".bak.2"), first_restored);
  EXPECT_EQ(ReadText(conf.string() + ".bak"), first_restored);
  EXPECT_EQ(fs::status(conf.string() + ".bak.1").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(RestoreConfig, AnswersOnStandardInput) {
  struct Row {
    const char* input;
    int code;
    std::string line;  // in the result line or the prompt's output
    std::uint64_t epoch;  // written; 0: nothing written
  };
  for (const Row& r : {Row{"abc\n", 9, "Invalid selection: 0", 0},
                       Row{"600\n", 9, "Invalid selection: 511", 0},
                       // Epoch 12 while 13 exists: written above every copy's.
                       Row{"0x1 more words\nY\n", 0, "Restore config dravo.conf successfully.", 14},
                       Row{"2\ny\n", 0, "successfully.", 13},
                       Row{"0\nyes\n", 9, "Unknown answer: yes", 0},
                       Row{"0\nn\n", 1, "operation canceled", 0},
                       Row{"0\n\n", 1, "operation canceled", 0},
                       Row{"", 9, "Invalid selection: 0", 0}}) {
    fs::remove(plat::host_path(kConf));
    const Outcome run = Restore({}, r.input);
    EXPECT_EQ(run.code, r.code) << r.input << run.err;
    EXPECT_TRUE(Has(run.err, r.line)) << r.input << run.err;
    EXPECT_TRUE(Has(run.out, "Please select one config to restore (0-2): ")) << run.out;
    EXPECT_EQ(WrittenEpoch(), r.epoch) << r.input;
  }
}

TEST_F(RestoreConfig, AMissingFolderIsAFailedExport) {
  fs::remove_all(plat::host_path(R"(C:\Program Files\Ostrevo\conf)"));
  const Outcome run = Restore({"-a"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Failed to export dravo config, err = The system cannot find the path specified."))
      << run.err;
}

TEST_F(RestoreConfig, ARunningServerIsRefusedBeforeAnyControllerMoves) {
  ping_.server_running = true;
  const Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Please stop the dravo service before restoring the config, and restart "
                           "the dravo service after restored the config."))
      << run.err;
  for (const char* id : {"m0", "m1", "m2"}) EXPECT_EQ(sim::Machine::get().owner(id), ControllerOwner::Dravo);
  EXPECT_EQ(WrittenEpoch(), 0u);
}

// A server on another port, still starting or hung does not answer the Ping on --daemon-port;
// the service's state refuses it all the same. A program that ended counts as stopped.
TEST_F(RestoreConfig, AServiceThatIsNotStoppedIsRefusedBeforeAnyControllerMoves) {
  port_ = 1;
  sim::ServiceRecord service;
  service.name = "DravoServer";
  service.service_type = plat::SERVICE_WIN32_OWN_PROCESS;
  service.binary_path = R"("C:\Program Files\Ostrevo\bin\dravo_server.exe" -p 50100)";
  ASSERT_EQ(sim::add_service(service), 0);
  for (plat::DWORD state : {plat::SERVICE_START_PENDING, plat::SERVICE_RUNNING,
                            plat::SERVICE_STOP_PENDING, plat::SERVICE_PAUSED}) {
    ASSERT_EQ(sim::write_service_state("DravoServer", state, sim::identify(::getpid())), 0);
    const Outcome run = Restore({"--auto"});
    EXPECT_EQ(run.code, 9) << state;
    EXPECT_TRUE(Has(run.err, "Please stop the dravo service before restoring the config")) << run.err;
    for (const char* id : {"m0", "m1", "m2"}) EXPECT_EQ(sim::Machine::get().owner(id), ControllerOwner::Dravo);
  }
  EXPECT_EQ(WrittenEpoch(), 0u);

  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  const sim::ProcessIdentity reported = sim::identify(ended);
  ::waitpid(ended, nullptr, 0);
  ASSERT_EQ(sim::write_service_state("DravoServer", plat::SERVICE_RUNNING, reported), 0);
  const Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(WrittenEpoch(), 13u);
}

// A server run from a console is no service; its instance lock tells all the same.
TEST_F(RestoreConfig, AHeldInstanceLockIsRefusedBeforeAnyControllerMoves) {
  port_ = 1;
  const plat::HANDLE instance = plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName);
  ASSERT_NE(instance, nullptr);
  Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Please stop the dravo service before restoring the config")) << run.err;
  for (const char* id : {"m0", "m1", "m2"}) EXPECT_EQ(sim::Machine::get().owner(id), ControllerOwner::Dravo);

  plat::CloseHandle(instance);
  run = Restore({"--auto"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(WrittenEpoch(), 13u);
}

// The instance mutex stays the restore's while the operator chooses: a server starting then
// finds it taken, as a second server would.
TEST_F(RestoreConfig, AServerStartedAtThePromptFindsTheInstanceTaken) {
  port_ = 1;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(DRAVOCTL, DRAVOCTL, "restore", "config", "--daemon-port", "1", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; shown.find("Please select") == std::string::npos &&
                  (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    shown.append(buffer, size_t(n));
  ASSERT_TRUE(Has(shown, "Please select one config to restore (0-2): ")) << shown;

  const plat::HANDLE starting = plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName);
  ASSERT_NE(starting, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
  plat::CloseHandle(starting);

  ASSERT_EQ(::write(in[1], "2\ny\n", 4), 4);
  ::close(in[1]);
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(WrittenEpoch(), 13u);
  const plat::HANDLE after = plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SUCCESS);  // released with the restore's end
  plat::CloseHandle(after);
}

TEST_F(RestoreConfig, NoCopyAnywhereIsNotAFailureAndArgumentsAreRefused) {
  const Outcome extra = Restore({"--auto", "extra"});
  EXPECT_EQ(extra.code, 3);
  EXPECT_TRUE(Has(extra.err, "Requires no argument")) << extra.err;

  for (const char* id : {"m0", "m1", "m2"})
    ASSERT_EQ(sim::Machine::get().set_owner(id, ControllerOwner::Inbox), 0);
  for (int i = 1; i <= 3; ++i) WriteDisk(i, MetaOffset(128ull << 20), std::vector<std::uint8_t>(4096, 0));
  const Outcome run = Restore({"--auto"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "No dravo.conf found\n");
  EXPECT_FALSE(Has(run.err, "Restore config")) << run.err;  // no result line
}

}  // namespace
}  // namespace dravoctl::testing
