// A service program for the tests: runs the control dispatcher; its service
// reports RUNNING and STOPPED at once. It writes its arguments to
// <root>/probe_args and exits with 0, or with the dispatcher's error.
#include <fstream>

#include "platform/sim/sim_root.h"
#include "platform/win32_service.h"

namespace {

plat::SERVICE_STATUS_HANDLE g_status;

void report(plat::DWORD state) {
  plat::SERVICE_STATUS s{plat::SERVICE_WIN32_OWN_PROCESS, state, 0, 0, 0, 0, 0};
  plat::SetServiceStatus(g_status, &s);
}

void service_main(plat::DWORD, plat::LPWSTR*) {
  g_status = plat::RegisterServiceCtrlHandlerExW(
      u"DravoProbe", [](plat::DWORD, plat::DWORD, void*, void*) { return plat::NO_ERROR; }, nullptr);
  if (!g_status) return;
  report(plat::SERVICE_RUNNING);
  report(plat::SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  std::ofstream args(sim::root_dir() / "probe_args");
  for (int i = 1; i < argc; ++i) args << (i > 1 ? " " : "") << argv[i];
  args.close();
  static plat::WCHAR name[] = u"DravoProbe";
  const plat::SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!plat::StartServiceCtrlDispatcherW(table)) return static_cast<int>(plat::GetLastError() & 0xFF);
  return 0;
}
