/*
 * Asks the service control manager for one service's state, with handles that may only connect and
 * query status.
 */
#include "client/internal/windowslib/service_state.h"

#include "platform/sc_handle.h"

namespace dravoctl::windowslib {

bool ServiceStopped(const std::u16string& name) {
  const ScHandle manager(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_CONNECT));
  if (!manager) return false;
  const ScHandle service(plat::OpenServiceW(manager.get(), name.c_str(), plat::SERVICE_QUERY_STATUS));
  // The last error must be read before another call replaces it; a refused access, for example,
  // answers false.
  if (!service) return plat::GetLastError() == plat::ERROR_SERVICE_DOES_NOT_EXIST;
  plat::SERVICE_STATUS status{};
  if (!plat::QueryServiceStatus(service.get(), &status)) return false;
  return status.dwCurrentState == plat::SERVICE_STOPPED;
}

}  // namespace dravoctl::windowslib
