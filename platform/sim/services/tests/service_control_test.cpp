/*
 * The simulated service control manager is tested in both directions: controls go from
 * send_control through the dispatcher to a handler, and status reports come back into the history
 * and the stored service state. InProcessService runs a service inside the test process and stops
 * it when it goes out of scope. The other tests call the dispatcher themselves or work on the
 * service database through handles. The manager is one shared instance, so a test that plants an
 * error with fail_call sets it back to 0 before it ends.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "in_process_service.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/services/service_status_file.h"
#include "platform/win32_notify.h"
#include "platform/win32_service.h"

namespace {

using sim::ServiceControlManager;
using namespace std::chrono_literals;

// One handler call as the service saw it, with the thread it ran on.
struct Received {
  plat::DWORD control;
  plat::DWORD event_type;
  std::thread::id thread;
};

class ServiceControl : public sim_test::FreshRoot {
 protected:
  ServiceControlManager& scm = ServiceControlManager::instance();
};

TEST_F(ServiceControl, ControlsArriveInOrderOneAtATimeOnTheDispatcherThread) {
  // The state the handler refers to is declared before the service, so it is destroyed after it
  // and outlives any delivery.
  std::mutex mutex;
  std::vector<Received> received;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  sim_test::InProcessService service([&](plat::DWORD control, plat::DWORD type, void*) {
    // The count includes this call, so a second delivery during the sleep would see 2 and raise
    // most_inside above 1.
    const int now = ++inside;
    most_inside = std::max(most_inside.load(), now);
    std::this_thread::sleep_for(2ms);  // a second delivery now would overlap
    {
      std::lock_guard lock(mutex);
      received.push_back({control, type, std::this_thread::get_id()});
    }
    --inside;
  });

  // STOP comes last because it ends the service. 200 lies in the range 128 to 255 that Windows
  // leaves to services for their own controls, and the two power events show that the event type
  // is passed along with the control.
  const std::vector<std::pair<plat::DWORD, plat::DWORD>> sent = {
      {plat::SERVICE_CONTROL_INTERROGATE, 0},
      {plat::SERVICE_CONTROL_POWEREVENT, plat::PBT_APMSUSPEND},
      {200, 0},
      {plat::SERVICE_CONTROL_POWEREVENT, plat::PBT_APMRESUMESUSPEND},
      {plat::SERVICE_CONTROL_PRESHUTDOWN, 0},
      {plat::SERVICE_CONTROL_STOP, 0},
  };
  for (const auto& [control, type] : sent) ASSERT_EQ(scm.send_control(control, type), plat::NO_ERROR);
  const std::thread::id dispatcher = service.dispatcher_thread();
  // Once the service has ended no handler runs any more, so received can be read below without the
  // mutex.
  ASSERT_TRUE(service.join());

  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i].control, sent[i].first) << i;
    EXPECT_EQ(received[i].event_type, sent[i].second) << i;
    EXPECT_EQ(received[i].thread, dispatcher) << i;
  }
  EXPECT_EQ(most_inside.load(), 1);
}

TEST_F(ServiceControl, StatusHistoryOfAStartAndAStop) {
  {
    // The empty scope is a whole life cycle: construction brings the service to RUNNING, and
    // leaving the scope stops it.
    sim_test::InProcessService service([](plat::DWORD, plat::DWORD, void*) {});
  }
  const std::vector<sim::StatusReport> history = scm.status_history();
  struct Expected { plat::DWORD state, check_point, wait_hint, accepted; };
  const plat::DWORD accepted =
      plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_POWEREVENT | plat::SERVICE_ACCEPT_PRESHUTDOWN;
  // The check point is nonzero only in the pending states. From STOP_PENDING on, the accepted set
  // is 0, so a stopping service takes no further controls. The wait hint of 120000 ms gives the
  // start two minutes.
  const Expected expected[] = {
      {plat::SERVICE_START_PENDING, 1, 120000, accepted},
      {plat::SERVICE_RUNNING, 0, 0, accepted},
      {plat::SERVICE_STOP_PENDING, 2, 0, 0},
      {plat::SERVICE_STOPPED, 0, 0, 0},
  };
  // This must be an ASSERT, since the loop indexes expected by the length of history.
  ASSERT_EQ(history.size(), std::size(expected));
  for (std::size_t i = 0; i < history.size(); ++i) {
    const plat::SERVICE_STATUS& s = history[i].status;
    EXPECT_EQ(s.dwServiceType, plat::SERVICE_WIN32_OWN_PROCESS) << i;
    EXPECT_EQ(s.dwCurrentState, expected[i].state) << i;
    EXPECT_EQ(s.dwCheckPoint, expected[i].check_point) << i;
    EXPECT_EQ(s.dwWaitHint, expected[i].wait_hint) << i;
    EXPECT_EQ(s.dwControlsAccepted, expected[i].accepted) << i;
    if (i > 0) {
      // Equal times are allowed, as two reports can fall on the same clock reading.
      EXPECT_LE(history[i - 1].at, history[i].at);
    }
  }
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_INTERROGATE), plat::ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceControl, ControlsOutsideTheAcceptedSetAreRefused) {
  // With no service running, the answer is "not active", which must differ from the refusal of a
  // control that a running service does not accept.
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_STOP), plat::ERROR_SERVICE_NOT_ACTIVE);
  std::atomic<int> delivered{0};
  // The service accepts STOP alone, so the next three controls are refused without reaching the
  // handler.
  sim_test::InProcessService service([&](plat::DWORD, plat::DWORD, void*) { ++delivered; },
                                     plat::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_PRESHUTDOWN), plat::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_POWEREVENT, plat::PBT_APMSUSPEND),
            plat::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_DEVICEEVENT, plat::DBT_DEVICEARRIVAL),
            plat::ERROR_INVALID_SERVICE_CONTROL);
  // INTERROGATE has no accept flag and is delivered whatever the service accepts. With STOP that
  // makes the 2 deliveries counted below.
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_INTERROGATE), plat::NO_ERROR);
  EXPECT_EQ(scm.send_control(plat::SERVICE_CONTROL_STOP), plat::NO_ERROR);
  EXPECT_TRUE(service.join());
  EXPECT_EQ(delivered.load(), 2);
}

TEST_F(ServiceControl, DispatcherOfAProgramNotStartedAsAServiceFails) {
  // The table's name field points to non-const characters, so the name is a writable array and not
  // a literal. The null pair ends the table.
  static plat::WCHAR name[] = u"DravoProbe";
  const plat::SERVICE_TABLE_ENTRYW table[] = {{name, [](plat::DWORD, plat::LPWSTR*) {}},
                                              {nullptr, nullptr}};
  struct Case { const char* marker; plat::DWORD error; };
  // The start marker is once absent and once names a service that is not in the table. Both must
  // look like a program started by hand.
  const Case cases[] = {{nullptr, plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
                        {"OtherService", plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT}};
  for (const Case& c : cases) {
    if (c.marker) ::setenv(sim::kServiceStartMarker, c.marker, 1);
    else ::unsetenv(sim::kServiceStartMarker);
    // Cleared so that an error left by the previous case cannot satisfy the check.
    plat::SetLastError(0);
    EXPECT_FALSE(plat::StartServiceCtrlDispatcherW(table)) << (c.marker ? c.marker : "none");
    EXPECT_EQ(plat::GetLastError(), c.error);
  }
  ::unsetenv(sim::kServiceStartMarker);
}

TEST_F(ServiceControl, AFailedHandlerRegistrationEndsTheDispatcher) {
  scm.fail_call(sim::ScmCall::RegisterHandler, plat::ERROR_ACCESS_DENIED);
  // Static, because the service function must be a lambda without captures to convert to a plain
  // function pointer, and it can still reach a static local.
  static plat::DWORD registration_error;
  static plat::WCHAR name[] = u"DravoProbe";
  const plat::SERVICE_TABLE_ENTRYW table[] = {
      {name,
       [](plat::DWORD, plat::LPWSTR* argv) {
         EXPECT_EQ(std::u16string(argv[0]), u"DravoProbe");
         EXPECT_EQ(plat::RegisterServiceCtrlHandlerExW(
                       u"DravoProbe", [](plat::DWORD, plat::DWORD, void*, void*) { return plat::NO_ERROR; },
                       nullptr),
                   nullptr);
         // Read right after the failed registration, before another call can replace the thread's
         // last error.
         registration_error = plat::GetLastError();
       }},
      {nullptr, nullptr}};
  ::setenv(sim::kServiceStartMarker, "DravoProbe", 1);
  // The dispatcher itself succeeds: the refusal is seen by the service function, which then
  // returns. Without a handler there is no status handle to report with, so the history stays
  // empty.
  EXPECT_TRUE(plat::StartServiceCtrlDispatcherW(table));
  ::unsetenv(sim::kServiceStartMarker);
  scm.fail_call(sim::ScmCall::RegisterHandler, 0);
  EXPECT_EQ(registration_error, plat::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(scm.status_history().empty());
}

TEST_F(ServiceControl, InstallConfigureAndRemoveInTheServiceDatabase) {
  plat::SC_HANDLE manager = plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // Called twice with the same name: the first call creates the service, the second must find it
  // taken.
  const auto create = [&] {
    return plat::CreateServiceW(manager, u"DravoServer", u"DravoServer", plat::SERVICE_ALL_ACCESS,
                                plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START,
                                plat::SERVICE_ERROR_NORMAL, u"\"/opt/dravo/dravo_server\"", nullptr,
                                nullptr, nullptr, nullptr, nullptr);
  };
  plat::SC_HANDLE created = create();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(create(), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(plat::CloseServiceHandle(created));

  // Opened with a lower-case name, as service names ignore case. This handle stays open across the
  // deletion below to show what an old handle can still do.
  plat::SC_HANDLE service = plat::OpenServiceW(manager, u"dravoserver", plat::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  plat::SERVICE_PRESHUTDOWN_INFO info{120000};
  EXPECT_TRUE(plat::ChangeServiceConfig2W(service, plat::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  sim::ServiceRecord record;
  // The record is read straight from the database to show that the calls stored it. The path keeps
  // its quotes exactly as they were passed.
  ASSERT_EQ(sim::find_service("DravoServer", record), 0);
  EXPECT_EQ(record.preshutdown_timeout_ms, 120000u);
  EXPECT_EQ(record.binary_path, "\"/opt/dravo/dravo_server\"");
  EXPECT_EQ(record.start_type, plat::SERVICE_DEMAND_START);

  // Rights belong to each handle: the change that the first handle was allowed is refused here,
  // while the deletion is granted.
  plat::SC_HANDLE delete_only = plat::OpenServiceW(manager, u"DravoServer", plat::DELETE);
  ASSERT_NE(delete_only, nullptr);
  EXPECT_FALSE(plat::ChangeServiceConfig2W(delete_only, plat::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(plat::DeleteService(delete_only));
  // The record is gone at once, although two handles to the service are still open. The database
  // functions answer 0 or a negative errno value.
  EXPECT_EQ(sim::find_service("DravoServer", record), -ENOENT);

  // The old handle is still known, so the error says the service is marked for deletion, whereas
  // opening it by name finds nothing.
  EXPECT_FALSE(plat::ChangeServiceConfig2W(service, plat::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(plat::OpenServiceW(manager, u"DravoServer", plat::SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SERVICE_DOES_NOT_EXIST);

  // Handles must be closed even after their service is deleted. The second close of manager must
  // then fail.
  for (plat::SC_HANDLE h : {delete_only, service, manager}) EXPECT_TRUE(plat::CloseServiceHandle(h));
  EXPECT_FALSE(plat::CloseServiceHandle(manager));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
}

TEST_F(ServiceControl, OpenManagerCanBeMadeToFail) {
  scm.fail_call(sim::ScmCall::OpenManager, plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  // With the planted error removed, the same call succeeds again.
  scm.fail_call(sim::ScmCall::OpenManager, 0);
  plat::SC_HANDLE manager = plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  EXPECT_NE(manager, nullptr);
  plat::CloseServiceHandle(manager);
}

// Any process may ask: the state is the running program's last report, and a program that
// has ended counts as stopped even without its STOPPED report.
TEST_F(ServiceControl, QueryServiceStatusAnswersTheLastReportWhileItsProgramLives) {
  sim::ServiceRecord record;
  record.name = "DravoProbe";
  record.service_type = plat::SERVICE_WIN32_OWN_PROCESS;
  record.binary_path = "probe";
  ASSERT_EQ(sim::add_service(record), 0);
  // Returns the state, or 1000 plus the error if the query failed, so the two cannot be confused:
  // access denied is 5 and gives 1005, while a plain 5 would be the state CONTINUE_PENDING.
  const auto state = [](plat::DWORD access) -> plat::DWORD {
    plat::SC_HANDLE manager = plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
    plat::SC_HANDLE service = plat::OpenServiceW(manager, u"dravoprobe", access);
    plat::SERVICE_STATUS status{};
    const plat::BOOL ok = plat::QueryServiceStatus(service, &status);
    // Taken before the handles are closed, since closing them could change the last error.
    const plat::DWORD error = plat::GetLastError();
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
    return ok ? status.dwCurrentState : 1000 + error;
  };
  // A service that is in the database but has no report yet counts as stopped.
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_STOPPED);  // never started
  {
    sim_test::InProcessService service([](plat::DWORD, plat::DWORD, void*) {});
    EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_RUNNING);
    // The service is running, but a handle with only the configuration right may not ask for its
    // status.
    EXPECT_EQ(state(plat::SERVICE_QUERY_CONFIG), 1000 + plat::ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_STOPPED);

  // Ended, first as a zombie nobody reaped yet (as a killed service waits for
  // the guest's init), then gone.
  const pid_t ended = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stream buffers it
  // inherited from the test process.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitid(P_PID, static_cast<id_t>(ended), nullptr, WEXITED | WNOWAIT);
  // WNOWAIT has waited for the child's end without reaping it, so its id still exists and can be
  // identified.
  const sim::ProcessIdentity zombie = sim::identify(ended);
  ASSERT_NE(zombie.started, 0u);
  // The stored state says RUNNING, so a STOPPED answer can only come from checking the process.
  // The same record is queried again after the child is reaped.
  ASSERT_EQ(sim::write_service_state("DravoProbe", plat::SERVICE_RUNNING, zombie), 0);
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_STOPPED) << "a zombie";
  ::waitpid(ended, nullptr, 0);
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_STOPPED) << "reaped";

  // Its id given to a process that runs: the start tells them apart.
  sim::ProcessIdentity reused = sim::identify(::getpid());
  // The counterpart to the ended child: with the test's own id and true start, the stored RUNNING
  // must be believed.
  ASSERT_EQ(sim::write_service_state("DravoProbe", plat::SERVICE_RUNNING, reused), 0);
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_RUNNING) << "the process itself";
  // The id still belongs to a live process, but the start is off by one. That difference alone
  // turns the answer from RUNNING to STOPPED.
  --reused.started;
  ASSERT_EQ(sim::write_service_state("DravoProbe", plat::SERVICE_RUNNING, reused), 0);
  EXPECT_EQ(state(plat::SERVICE_QUERY_STATUS), plat::SERVICE_STOPPED) << "another process on its id";
}

}  // namespace
