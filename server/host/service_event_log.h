// The service's error entries in the Windows event log.
//
//   if (!plat::StartServiceCtrlDispatcherW(table)) ReportSvcEvent("StartServiceCtrlDispatcher");
#pragma once

// The service's name, display name and event-log source.
inline constexpr char16_t kServiceName[] = u"DravoServer";

// One error entry under the source "DravoServer": "<function> failed with
// <the thread's last Win32 error>". Nothing when the source cannot be registered.
void ReportSvcEvent(const char* function);
