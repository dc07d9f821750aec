#include "server/hw/sys/protected_files.h"

#include <spdlog/spdlog.h>

#include "platform/win32_crypt.h"
#include "platform/win32_security.h"

namespace {

// A protected DACL (nothing inherited from the folder): full access for the
// built-in Administrators and for LocalSystem, nobody else.
constexpr const char16_t* kAdministratorsOnly = u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

}  // namespace

AdministratorsOnlySecurity::AdministratorsOnlySecurity() {
  if (!plat::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kAdministratorsOnly, plat::SDDL_REVISION_1, &attributes_.lpSecurityDescriptor, nullptr))
    spdlog::error("ConvertStringSecurityDescriptorToSecurityDescriptor failed: {}",
                  plat::GetLastError());
}

AdministratorsOnlySecurity::~AdministratorsOnlySecurity() {
  if (attributes_.lpSecurityDescriptor) plat::LocalFree(attributes_.lpSecurityDescriptor);
}

plat::SECURITY_ATTRIBUTES* AdministratorsOnlySecurity::attributes() const {
  return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr;
}

int create_protected_file(const std::string& path) {
  const AdministratorsOnlySecurity security;
  const plat::HANDLE file =
      plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
                        security.attributes(), plat::OPEN_ALWAYS, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) return -static_cast<int>(plat::GetLastError());
  plat::CloseHandle(file);
  return 0;
}
