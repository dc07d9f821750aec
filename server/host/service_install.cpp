/*
 * Adds this program to the service control manager's database and removes it again. Both functions
 * open the manager first, then create or open the service entry through it, and return at the
 * first call that fails. Installing reports through the logger, uninstalling on standard output.
 */
#include "server/host/service_install.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/sc_handle.h"
#include "platform/win32_module.h"
#include "server/host/service_event_log.h"

int InstallService() {
  plat::WCHAR program[plat::MAX_PATH];
  if (plat::GetModuleFileNameW(nullptr, program, plat::MAX_PATH) == 0) {
    spdlog::error("Cannot install service: {}", plat::GetLastError());
    return -EIO;
  }
  // Without the quotes a path with spaces is ambiguous: C:\Program Files\x.exe could be read as
  // the program C:\Program with an argument.
  const std::u16string image_path = u"\"" + std::u16string(program) + u"\"";

  const ScHandle manager(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    spdlog::error("OpenSCManager failed: {}", plat::GetLastError());
    return -EIO;
  }
  const ScHandle service(plat::CreateServiceW(
      manager.get(), kServiceName, kServiceName, plat::SERVICE_ALL_ACCESS,
      plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START, plat::SERVICE_ERROR_NORMAL,
      image_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    spdlog::error("CreateService failed: {}", plat::GetLastError());
    return -EIO;
  }
  spdlog::info("Service installed successfully");
  return 0;
}

int UninstallService() {
  const ScHandle manager(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(plat::GetLastError()));
    return -EIO;
  }
  const ScHandle service(plat::OpenServiceW(manager.get(), kServiceName, plat::DELETE));
  if (!service) {
    std::printf("OpenService failed (%d)\n", static_cast<int>(plat::GetLastError()));
    return -EIO;
  }
  // This marks the service for deletion; the manager drops the entry once the service is stopped
  // and the open handles to it are closed.
  if (!plat::DeleteService(service.get())) {
    std::printf("DeleteService failed (%d)\n", static_cast<int>(plat::GetLastError()));
    return -EIO;
  }
  std::printf("Service deleted successfully\n");
  return 0;
}
