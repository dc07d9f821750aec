/*
 * Writes the calling thread's last Win32 error to the event log as one entry, opening and closing
 * the event source within the call.
 */
#include "server/host/service_event_log.h"

#include <cstdio>
#include <string>

#include "platform/win32_eventlog.h"
#include "server/hw/sys/text_convert.h"

namespace {

constexpr plat::DWORD kServiceErrorEventId = 0xC0020001;
constexpr std::size_t kMaxTextLength = 80;  // wide characters, the terminator included

}  // namespace

void ReportSvcEvent(const char* function) {
  // Read first, because the calls below can overwrite the thread's last error.
  const plat::DWORD error = plat::GetLastError();
  const plat::HANDLE source = plat::RegisterEventSourceW(nullptr, kServiceName);
  if (!source) return;
  char text[kMaxTextLength];
  // A text of 80 characters or more is cut to 79 and the terminator.
  std::snprintf(text, sizeof text, "%s failed with %d", function, static_cast<int>(error));
  const std::u16string wide = to_wide_string(text, CP_UTF8);
  plat::LPCWSTR strings[] = {kServiceName, wide.c_str()};
  plat::ReportEventW(source, plat::EVENTLOG_ERROR_TYPE, 0, kServiceErrorEventId, nullptr, 2, 0,
                     strings, nullptr);
  plat::DeregisterEventSource(source);
}
