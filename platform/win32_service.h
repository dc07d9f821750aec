// The Windows service control manager: the service database (install, remove,
// configure), the control dispatcher and the status reports of a running service.
//
//   static const plat::SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
//   if (!plat::StartServiceCtrlDispatcherW(table)) log(plat::GetLastError());  // 1063 from a console
//
// The dispatcher runs on the thread that calls StartServiceCtrlDispatcherW: it
// starts the service main function on a thread of its own and hands every
// control to the registered handler, one at a time, on the dispatcher's thread.
#pragma once

#include "platform/win32_types.h"

namespace plat {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// The status a service reports with SetServiceStatus.
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
// Extended control handler: control code, event type and event data of device
// and power events, and the context given at registration.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);

// One service of the program; a table ends with an entry of two null pointers.
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// SERVICE_CONFIG_PRESHUTDOWN_INFO for ChangeServiceConfig2W.
struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;  // milliseconds
};

// Access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Service states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0B;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0F;

// Accepted controls.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// ChangeServiceConfig2W information levels.
inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

// Runs the control dispatcher of a program the service control manager started;
// returns when the program's service has ended. FALSE with 1063
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in a program started any other way.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_table);

// Called by the service main function; null on failure.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, SERVICE_STATUS* status);

// The service database. machine_name and database_name must be null (this machine,
// the active database).
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password);
BOOL DeleteService(SC_HANDLE service);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
// The service's current status as the manager knows it, from any process: the last report
// of its running program, START_PENDING from the start until the first report, STOPPED
// when it is not running. Needs SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace plat
