// Reporting to the Windows event log under an event source.
//
//   plat::HANDLE source = plat::RegisterEventSourceW(nullptr, u"DravoServer");
//   plat::LPCWSTR strings[] = {u"DravoServer", text};
//   plat::ReportEventW(source, plat::EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr);
//   plat::DeregisterEventSource(source);
#pragma once

#include "platform/win32_types.h"

namespace plat {

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// `server_name` must be null (this machine). Null on failure.
HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name);
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data);
BOOL DeregisterEventSource(HANDLE event_log);

}  // namespace plat
