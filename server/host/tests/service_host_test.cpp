// The server as the service "DravoServer" in the test process, started the way
// the service control manager starts it: every check reads the simulated
// manager's status history. Each test serves on its own port (test_port.h).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "dravoapi_public_service.grpc.pb.h"

#include "platform/nvml.h"
#include "platform/sim/device_events.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/services/event_log.h"
#include "platform/sim/services/notification_hub.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/testing/fresh_root.h"
#include "platform/paths.h"
#include "platform/win32_interface_classes.h"
#include "platform/win32_mutex.h"
#include "platform/win32_notify.h"
#include "proto/server_instance_mutex.h"
#include "server/core/dravo_service.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/core/tests/short_service_clock.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/host/api_probe.h"
#include "server/host/server_run.h"
#include "server/host/service_host.h"
#include "server/host/service_install.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/test_port.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/log_capture.h"

// Reaches the page through the service's platform_ member. The GPU fault test polls gpu_halted
// there and later clears both fault fields by hand.
struct ServiceTestAccess {
  static IPCPage& page(DravoService& service) { return *service.platform_.ipc_page; }
};

namespace {

using namespace std::chrono_literals;
using sim::ServiceControlManager;

// The sum is 0x001 + 0x040 + 0x100, so the report texts show it in decimal as "accepts 321".
constexpr plat::DWORD kAccepted = 0x141;  // STOP, POWEREVENT, PRESHUTDOWN

// One status report as text, so that a mismatch shows the whole history.
std::string describe(const plat::SERVICE_STATUS& s) {
  // Indexed by the state number itself, from STOPPED at 1 to RUNNING at 4; slot 0 stands for no
  // state.
  static const char* const states[] = {"?",       "STOPPED",          "START_PENDING",
                                       "STOP_PENDING", "RUNNING"};
  // The bound keeps a state above 4, such as a paused one, from reading past the table.
  return std::string(s.dwCurrentState <= 4 ? states[s.dwCurrentState] : "?") +
         " check-point " + std::to_string(s.dwCheckPoint) + " hint " +
         std::to_string(s.dwWaitHint) + " accepts " + std::to_string(s.dwControlsAccepted) +
         " exit " + std::to_string(s.dwWin32ExitCode) + " type " +
         std::to_string(s.dwServiceType);
}

// Builds an expected text in the wording of describe, and the two must stay alike to the character
// because the tests compare strings. report("STOPPED", 0, 0, 0, 6) gives "STOPPED check-point 0
// hint 0 accepts 0 exit 6 type 16", where 16 is the type of a service in a process of its own.
std::string report(const char* state, plat::DWORD check_point, plat::DWORD hint,
                   plat::DWORD accepted, plat::DWORD exit_code = 0) {
  return std::string(state) + " check-point " + std::to_string(check_point) + " hint " +
         std::to_string(hint) + " accepts " + std::to_string(accepted) + " exit " +
         std::to_string(exit_code) + " type 16";
}

// Polls every 10 ms. The condition is tested before the deadline, so it is evaluated at least once
// even with a limit of zero, and once more after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs the dispatcher on a thread of its own while the test plays the manager's side through scm_.
// A run is Start, some controls, then one Join or Finish and no more, because Finish also moves
// the check-point base for the next run.
class ServiceHost : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    ASSERT_EQ(sim::Machine::reset(sim::default_machine_text(), &error), 0) << error;
    ASSERT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);
    // Zero withdraws an injected fault, so one left by an earlier test cannot strike in this one.
    sim::gpu().inject_kernel_fault(0);
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    ASSERT_EQ(InstallService(), 0);
    ::setenv(sim::kServiceStartMarker, "DravoServer", 1);
  }

  void TearDown() override {
    // Still joinable when a failed assertion left the test before Join. Destroying a joinable
    // std::thread would terminate the whole test process. The control's result is ignored, since
    // the service may have stopped by then.
    if (dispatcher_.joinable()) {
      scm_.send_control(plat::SERVICE_CONTROL_STOP);
      Finish();
    }
    ::unsetenv(sim::kServiceStartMarker);
  }

  void Start(int port) {
    // Set before the thread exists, so the run cannot pick up the port of an earlier one.
    set_server_port(port);
    // The dispatcher is expected to return 0 even when the service itself fails; that failure
    // shows in the exit code of the STOPPED report.
    dispatcher_ = std::thread([] { EXPECT_EQ(RunServiceDispatcher(), 0); });
  }

  // Waits for the STOPPED report and for the dispatcher to return.
  void Join() {
    // An expectation and not an assertion: after a time-out the function must still reach Finish,
    // which joins the thread.
    EXPECT_TRUE(scm_.wait_for_state(plat::SERVICE_STOPPED, 60s)) << History();
    Finish();
  }
  // Waits for the dispatcher; the run's pending reports advance the counter.
  void Finish() {
    dispatcher_.join();
    // A pending report carries a non-zero check-point and uses up one number, while RUNNING and
    // STOPPED carry 0. A run that reported START_PENDING 1 and STOP_PENDING 2 moves the base from
    // 1 to 3.
    for (const sim::StatusReport& r : scm_.status_history())
      if (r.status.dwCheckPoint != 0) ++first_check_point_;
  }

  void Send(plat::DWORD control, plat::DWORD event_type = 0) {
    // A failure here returns from this helper, not from the test that called it.
    ASSERT_EQ(scm_.send_control(control, event_type), plat::NO_ERROR);
  }

  std::vector<std::string> Reports() const {
    std::vector<std::string> texts;
    for (const sim::StatusReport& r : scm_.status_history()) texts.push_back(describe(r.status));
    return texts;
  }
  std::string History() const {
    std::string text;
    for (const std::string& r : Reports()) text += r + "\n";
    return text;
  }
  // Lets a test wait until the answer to one control is recorded before it sends the next, which
  // fixes the order of the history.
  bool ReportsReach(std::size_t count) {
    return eventually([&] { return scm_.status_history().size() >= count; });
  }
  // Polls because the service logs from other threads than the test's, so a single look could come
  // too early.
  bool Logged(const std::string& line) {
    return eventually([&] { return log_.count(line) > 0; });
  }

  // Four drives as PDs and a RAID5 group of them, through the public API.
  static void CreateGroup(int port) {
    auto api = dvapi::DravoAPIPublic::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    dvapi::PhysicalDriveCreateRequest pds;
    for (int i = 0; i < 4; ++i) pds.add_nvme_devs("nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(i));
    dvapi::PhysicalDriveCreateReply pd_reply;
    grpc::ClientContext pd_call;
    ASSERT_TRUE(api->PhysicalDriveCreate(&pd_call, pds, &pd_reply).ok());
    dvapi::DriveGroupCreateRequest dg;
    // Counts on the new drives having been numbered 0 to 3, which needs a machine without earlier
    // PDs.
    for (int i = 0; i < 4; ++i) dg.add_pd_ids(i);
    dg.set_mode(dvapi::DGM_RAID5);
    dvapi::DriveGroupCreateReply dg_reply;
    grpc::ClientContext dg_call;
    const grpc::Status status = api->DriveGroupCreate(&dg_call, dg, &dg_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // The counter is never reset: a process's first start reports 1, later ones
  // count on from the last pending report of the one before.
  static inline plat::DWORD first_check_point_ = 1;

  core_test::ShortServiceClock clock_;
  const int port_ = host_test::test_port();
  // Initialised from port_, so it must stay declared after it.
  host_test::PortLock port_lock_{port_};
  hw_test::LogCapture log_;
  base_test::ProcessSingletonsScope singletons_;
  ServiceControlManager& scm_ = ServiceControlManager::instance();
  std::thread dispatcher_;
};

TEST_F(ServiceHost, StartsServesTheControlsAndStops) {
  // Copied before Start, because Finish moves the static base on before this run's reports are
  // compared.
  const plat::DWORD first = first_check_point_;
  Start(port_);
  ASSERT_TRUE(scm_.wait_for_state(plat::SERVICE_RUNNING, 60s)) << History();
  EXPECT_TRUE(wait_for_ping(port_, 30s));
  sim::ServiceRecord record;
  ASSERT_EQ(sim::find_service("DravoServer", record), 0);
  EXPECT_EQ(record.preshutdown_timeout_ms, 120000u);

  // Device and power events reach their handlers through the control handler.
  sim::DeviceEvent arrival;
  arrival.kind = sim::DeviceEvent::Kind::DiskArrival;
  arrival.interface_class = plat::GUID_DEVINTERFACE_DISK;
  arrival.device_path = "\\\\?\\scsi#disk&ven_none#1";
  sim::post_device_event(arrival);
  sim::DeviceEvent suspend;
  suspend.kind = sim::DeviceEvent::Kind::Power;
  suspend.power_event = plat::PBT_APMSUSPEND;
  sim::post_device_event(suspend);
  // 32768 is 0x8000, the Windows event code for a device arrival.
  EXPECT_TRUE(Logged("debug HandleDeviceEvent: evType 32768 devpath \\\\?\\scsi#disk&ven_none#1"));
  EXPECT_TRUE(Logged("debug HandlePowerEvent PBT_APMSUSPEND"));

  Send(plat::SERVICE_CONTROL_INTERROGATE);
  // START_PENDING, RUNNING and the RUNNING repeated for the interrogation make three. Waiting for
  // the third keeps the stop from overtaking that answer.
  ASSERT_TRUE(ReportsReach(3)) << History();
  Send(plat::SERVICE_CONTROL_STOP);
  Join();
  // The answer to an interrogation of a running service takes no check-point, so STOP_PENDING gets
  // the number right after START_PENDING's.
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           report("START_PENDING", first, 120000, kAccepted),
                           report("RUNNING", 0, 0, kAccepted),
                           report("RUNNING", 0, 0, kAccepted),
                           report("STOP_PENDING", first + 1, 120000, kAccepted),
                           report("STOPPED", 0, 0, 0),
                       }));
  // Control 4 is the interrogation and control 1 the stop.
  EXPECT_EQ(log_.count("debug Service control: 4"), 1);
  EXPECT_EQ(log_.count("debug Service control: 1"), 1);
  EXPECT_EQ(log_.count("info Shutting down..."), 1);
}

// A driver command of the core's initialisation is held: the stop arrives
// while the service is start-pending, and the run never reports RUNNING.
TEST_F(ServiceHost, AStopDuringStartUpIsNeverOverwrittenByRunning) {
  const plat::DWORD first = first_check_point_;
  // Held before Start, or the initialisation could be past this command already.
  sim::storage_driver()->hold("IOCTL_DMA_POOL_GET");
  Start(port_);
  ASSERT_TRUE(scm_.wait_for_state(plat::SERVICE_START_PENDING, 60s));
  Send(plat::SERVICE_CONTROL_INTERROGATE);
  // Asked while start-pending, the service answers with a fresh check-point and a hint of 60000
  // instead of the first report's 120000.
  ASSERT_TRUE(ReportsReach(2)) << History();
  Send(plat::SERVICE_CONTROL_STOP);
  // The command is released only after the handler is known to have seen the stop. Released
  // sooner, the start-up could finish first and rightly report RUNNING.
  ASSERT_TRUE(Logged("debug Service control: 1"));
  sim::storage_driver()->release("IOCTL_DMA_POOL_GET");
  Join();
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           report("START_PENDING", first, 120000, kAccepted),
                           report("START_PENDING", first + 1, 60000, kAccepted),
                           report("STOP_PENDING", first + 2, 120000, kAccepted),
                           report("STOPPED", 0, 0, 0),
                       }));
  // The stop does not cut the start-up short: the server still gets as far as listening, and then
  // shuts down once.
  EXPECT_EQ(log_.count("info Server listening on 127.0.0.1:" + std::to_string(port_)), 1);
  EXPECT_EQ(log_.count("info Shutting down..."), 1);
}

TEST_F(ServiceHost, PreShutdownReportsStopPendingAtItsIntervalThenStops) {
  const plat::DWORD first = first_check_point_;
  Start(port_);
  ASSERT_TRUE(scm_.wait_for_state(plat::SERVICE_RUNNING, 60s)) << History();
  Send(plat::SERVICE_CONTROL_PRESHUTDOWN);
  Join();

  std::vector<std::string> expected = {report("START_PENDING", first, 120000, kAccepted),
                                       report("RUNNING", 0, 0, kAccepted)};
  // The waiting phase gives 21 reports, numbered first + 1 to first + 21 with a hint of 60000. The
  // stop proper then adds first + 22 with its own hint of 120000.
  for (plat::DWORD i = 1; i <= 21; ++i)
    expected.push_back(report("STOP_PENDING", first + i, 60000, kAccepted));
  expected.push_back(report("STOP_PENDING", first + 22, 120000, kAccepted));
  expected.push_back(report("STOPPED", 0, 0, 0));
  EXPECT_EQ(Reports(), expected);

  const std::vector<sim::StatusReport> history = scm_.status_history();
  // An assertion, because the loop below indexes the history by fixed positions.
  ASSERT_EQ(history.size(), expected.size());
  // Positions 2 to 22 hold the 21 waiting reports, so i from 3 to 22 checks the 20 gaps between
  // them. The gap before position 2 depends on when the test sent the control and is left out.
  for (std::size_t i = 3; i < 23; ++i)
    EXPECT_GE(history[i].at - history[i - 1].at, service_preshutdown_interval()) << i;
}

TEST_F(ServiceHost, AStopIsRefusedWhileTheGpuReportsAFault) {
  Start(port_);
  ASSERT_TRUE(scm_.wait_for_state(plat::SERVICE_RUNNING, 60s)) << History();
  // Holding the pointer keeps the core alive while the test reads and writes its page.
  const std::shared_ptr<DravoService> core = current_service();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->initialized());
  CreateGroup(port_);  // its kernels run, so a fault can strike
  sim::gpu().inject_kernel_fault(77);
  // Halted once the worker took the diagnostic report: the page is not to be
  // cleared below while that is under way.
  ASSERT_TRUE(eventually([&] { return ipc_load(ServiceTestAccess::page(*core).gpu_halted) != 0; }));

  // Counted before the stop, so that a warning logged earlier for the same fault is not taken for
  // the answer to this control.
  const int warnings = log_.count("warning GPU Asserted: Force shutdown required.");
  Send(plat::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(eventually(
      [&] { return log_.count("warning GPU Asserted: Force shutdown required.") > warnings; }));
  EXPECT_TRUE(wait_for_ping(port_, 10s)) << "the API still answers";
  // Still START_PENDING and RUNNING alone: a refused stop adds no report, not even a STOP_PENDING
  // taken back later.
  EXPECT_EQ(Reports().size(), 2u) << History();
  EXPECT_EQ(scm_.status_history().back().status.dwCurrentState, plat::SERVICE_RUNNING);

  // With the fault gone the next stop goes through.
  sim::gpu().inject_kernel_fault(0);
  IPCPage& page = ServiceTestAccess::page(*core);
  ipc_store(page.gpu_error, 0);
  ipc_store(page.gpu_halted, std::uint8_t{0});
  Send(plat::SERVICE_CONTROL_STOP);
  Join();
  EXPECT_EQ(scm_.status_history().back().status.dwWin32ExitCode, 0u);
}

// The run stops with 6 after the undo steps when either registration fails.
TEST_F(ServiceHost, AFailedNotificationRegistrationStopsTheServiceWith6) {
  struct Case {
    sim::NotifyFilter filter;
    const char* error;
  };
  const Case cases[] = {
      {sim::NotifyFilter::DeviceInterface, "error Failed register disk device interface notify"},
      {sim::NotifyFilter::Handle, "error Failed register device interface notify"},
  };
  // The log spans both runs. The general error line comes with either failure, so its count must
  // be 1 after the first case and 2 after the second, while the specific line of each case appears
  // once.
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const plat::DWORD first = first_check_point_;
    sim::NotificationHub::instance().fail_registration(c.filter, plat::ERROR_ACCESS_DENIED);
    Start(port_);
    Join();
    // The planted failure stays until it is set to 0; left in place, it would also strike in the
    // next case.
    sim::NotificationHub::instance().fail_registration(c.filter, 0);
    // The run goes from START_PENDING straight to STOPPED without a STOP_PENDING, so each case
    // uses up one check-point.
    EXPECT_EQ(Reports(), (std::vector<std::string>{
                             report("START_PENDING", first, 120000, kAccepted),
                             report("STOPPED", 0, 0, 0, 6),
                         }));
    EXPECT_EQ(log_.count(c.error), 1);
    EXPECT_EQ(log_.count("error Failed to register device interface notify"), ++failures);
    EXPECT_EQ(log_.count("info Server listening on 127.0.0.1:" + std::to_string(port_)), 0);
  }
}

// A server already running on the machine, an instance mutex that cannot be
// made (a second server could not be told apart), or a port no server can
// have: the run stops before it opens the driver, so nothing of the machine
// changes.
TEST_F(ServiceHost, ASecondServerOrABadPortStopsBeforeTheDriverOpens) {
  // Whether the name is free, already taken by the test, or cannot be created because the call
  // fails.
  enum class Mutex { kFree, kHeld, kUnmakeable };
  struct Case {
    int port;
    Mutex mutex;
    plat::DWORD exit_code;
    const char* error;
  };
  // 183 and 87 are the Windows codes for "already exists" and "invalid parameter". A mutex that
  // cannot be made counts as one that exists. The bad ports lie just outside 1 to 65535 on either
  // side, with -1 as a negative one.
  const Case cases[] = {
      {port_, Mutex::kHeld, 183, "error Another dravo_server instance is running"},
      {port_, Mutex::kUnmakeable, 183,
       "error CreateMutex failed: 5; refusing to start, another dravo_server could not be detected"},
      {0, Mutex::kFree, 87, "error Invalid server port 0"},
      {-1, Mutex::kFree, 87, "error Invalid server port -1"},
      {65536, Mutex::kFree, 87, "error Invalid server port 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const plat::DWORD first = first_check_point_;
    // Made without ownership, since the existence of the name is what gives a running server away.
    // The open handle keeps the name in being until it is closed after Join.
    const plat::HANDLE running =
        c.mutex == Mutex::kHeld
            ? plat::CreateMutexW(nullptr, plat::FALSE, dvapi::ServerInstanceMutexName)
            : nullptr;
    // Makes the next CreateMutex fail. The test itself creates none in this case, so the failure
    // falls to the run.
    if (c.mutex == Mutex::kUnmakeable)
      sim::Machine::get().faults().fail_nth("CreateMutex", 1, plat::ERROR_ACCESS_DENIED);
    Start(c.port);
    Join();
    // Closed before the next case, which needs the name to be free again.
    if (running) plat::CloseHandle(running);
    EXPECT_EQ(Reports(), (std::vector<std::string>{
                             report("START_PENDING", first, 120000, kAccepted),
                             report("STOPPED", 0, 0, 0, c.exit_code),
                         }));
    EXPECT_EQ(log_.count(c.error), 1);
  }
  // These three checks cover the five refused runs together, and so must come before the good
  // start below: no start-up line, no configuration file, and the first drive still with its inbox
  // driver.
  EXPECT_FALSE(log_.has("Dravo Server starting"));
  EXPECT_FALSE(std::filesystem::exists(plat::host_path(get_config_path())));
  EXPECT_EQ(sim::Machine::get().owner("nvme0"), sim::ControllerOwner::Inbox);

  // The mutex is the run's only: a later server on the machine starts.
  Start(port_);
  EXPECT_TRUE(scm_.wait_for_state(plat::SERVICE_RUNNING, 60s)) << History();
  Send(plat::SERVICE_CONTROL_STOP);
  Join();
}

TEST_F(ServiceHost, TheServiceMainsOwnFailures) {
  // Without the pre-shutdown time-out the service runs on.
  scm_.fail_call(sim::ScmCall::ChangeConfig, plat::ERROR_ACCESS_DENIED);
  Start(port_);
  EXPECT_TRUE(scm_.wait_for_state(plat::SERVICE_RUNNING, 60s)) << History();
  // Withdrawn while the service runs, so that the second start meets the handler failure alone.
  scm_.fail_call(sim::ScmCall::ChangeConfig, 0);
  EXPECT_EQ(log_.count("error ChangeServiceConfig2 failed, LastError=5"), 1);
  Send(plat::SERVICE_CONTROL_STOP);
  Join();

  // Without a control handler nothing is reported and the server never starts.
  scm_.fail_call(sim::ScmCall::RegisterHandler, plat::ERROR_ACCESS_DENIED);
  Start(port_);
  // Finish and not Join: without a handler no STOPPED report can come, and Join would wait out its
  // 60 seconds and fail.
  Finish();
  scm_.fail_call(sim::ScmCall::RegisterHandler, 0);
  // The history holds the latest start's reports, so the first run's are gone from it, and Finish
  // added nothing to the base.
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(log_.count("error RegisterServiceCtrlHandlerEx failed: 5"), 1);
  EXPECT_EQ(log_.count("info Shutting down..."), 1) << "only the first run's";
  const std::vector<sim::EventLogEntry> entries = sim::EventLog::instance().entries();
  // The failed time-out setting went to the server's log alone; the missing handler is what
  // reaches the event log.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strings,
            (std::vector<std::string>{"DravoServer", "RegisterServiceCtrlHandlerEx failed with 5"}));
}

}  // namespace
