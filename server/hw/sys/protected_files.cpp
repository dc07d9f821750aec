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

namespace {

// Opens the file with `disposition` (OPEN_ALWAYS or OPEN_EXISTING), a new one
// with the descriptor; one that was there gets the descriptor now.
int open_protected(const std::string& path, plat::DWORD disposition) {
  const AdministratorsOnlySecurity security;
  const plat::HANDLE file = plat::CreateFileA(
      path.c_str(), plat::GENERIC_WRITE | plat::WRITE_DAC, plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE,
      security.attributes(), disposition,
      plat::FILE_ATTRIBUTE_NORMAL | plat::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) return -static_cast<int>(plat::GetLastError());
  int rc = 0;
  // A file an earlier version left readable to all gets the descriptor now.
  const bool existed =
      disposition == plat::OPEN_EXISTING || plat::GetLastError() == plat::ERROR_ALREADY_EXISTS;
  if (existed && security.attributes() &&
      !plat::SetKernelObjectSecurity(
          file, plat::DACL_SECURITY_INFORMATION | plat::PROTECTED_DACL_SECURITY_INFORMATION,
          security.attributes()->lpSecurityDescriptor))
    rc = -static_cast<int>(plat::GetLastError());
  plat::CloseHandle(file);
  return rc;
}

}  // namespace

int create_protected_file(const std::string& path) { return open_protected(path, plat::OPEN_ALWAYS); }

int protect_existing_file(const std::string& path) { return open_protected(path, plat::OPEN_EXISTING); }
