#include "client/internal/subcmd/restore/conf_file.h"

#include "client/internal/windowslib/owned_handle.h"
#include "client/internal/windowslib/system_error.h"
#include "client/internal/windowslib/wide_text.h"
#include "platform/win32_crypt.h"
#include "platform/win32_security.h"

namespace dravoctl::subcmd::restore {

namespace {

// The server's own protection of its configuration: a protected DACL with full access for
// the built-in Administrators and LocalSystem, nobody else.
constexpr char16_t kAdministratorsOnly[] = u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// Created (for Administrators and SYSTEM only; `disposition` CREATE_ALWAYS truncates an
// existing file, CREATE_NEW refuses it), written in one call and flushed to the disk. No file is written when the descriptor cannot be built: the configuration
// must not become readable by every local account. A final link is not followed, so the
// copy cannot be steered onto another file.
MaybeError WriteFlushed(const std::string& path, const std::string& bytes, plat::DWORD disposition) {
  plat::SECURITY_ATTRIBUTES security{sizeof security, nullptr, plat::FALSE};
  if (!plat::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kAdministratorsOnly, plat::SDDL_REVISION_1, &security.lpSecurityDescriptor, nullptr))
    return windowslib::LastSystemError();
  const windowslib::OwnedHandle file(plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, 0,
                                                       &security, disposition,
                                                       plat::FILE_ATTRIBUTE_NORMAL |
                                                           plat::FILE_FLAG_OPEN_REPARSE_POINT,
                                                       nullptr));
  plat::LocalFree(security.lpSecurityDescriptor);
  if (!file.valid()) return windowslib::LastSystemError();
  plat::DWORD written = 0;
  if (!plat::WriteFile(file.get(), bytes.data(), plat::DWORD(bytes.size()), &written, nullptr))
    return windowslib::LastSystemError();
  if (written != bytes.size()) return windowslib::SystemError(plat::ERROR_IO_DEVICE);
  if (!plat::FlushFileBuffers(file.get())) return windowslib::LastSystemError();
  return std::nullopt;
}

Result<std::string> ReadWhole(const std::string& path, plat::DWORD flags) {
  const windowslib::OwnedHandle file(plat::CreateFileA(path.c_str(), plat::GENERIC_READ,
                                                       plat::FILE_SHARE_READ, nullptr,
                                                       plat::OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return windowslib::LastSystemError();
  std::string bytes;
  char buffer[65536];
  for (plat::DWORD read = 0;; bytes.append(buffer, read)) {
    if (!plat::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
      return windowslib::LastSystemError();
    if (read == 0) return bytes;
  }
}

bool Exists(const std::string& path) {
  return plat::GetFileAttributesA(path.c_str()) != plat::INVALID_FILE_ATTRIBUTES;
}

// An earlier restore's backup may be the only copy left of the original file: its bytes go
// to the first free "<backup>.<n>" (n from 1, created exclusively) before the backup is
// rewritten. A link in the backup's place is not read through.
MaybeError KeepEarlierBackup(const std::string& backup) {
  if (!Exists(backup)) return std::nullopt;
  const Result<std::string> earlier = ReadWhole(backup, plat::FILE_FLAG_OPEN_REPARSE_POINT);
  if (!earlier.ok()) return earlier.error;
  int n = 1;
  while (Exists(backup + "." + std::to_string(n))) ++n;
  return WriteFlushed(backup + "." + std::to_string(n), earlier.value, plat::CREATE_NEW);
}

}  // namespace

MaybeError ReplaceConfFile(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  if (MaybeError e = WriteFlushed(temporary, bytes, plat::CREATE_ALWAYS)) return e;
  if (Exists(path)) {
    const Result<std::string> old = ReadWhole(path, 0);
    if (!old.ok()) return old.error;
    if (MaybeError e = KeepEarlierBackup(path + ".bak")) return e;
    if (MaybeError e = WriteFlushed(path + ".bak", old.value, plat::CREATE_ALWAYS)) return e;
  }
  const std::u16string from = windowslib::Wide(temporary);
  const std::u16string to = windowslib::Wide(path);
  if (!plat::MoveFileExW(from.c_str(), to.c_str(),
                         plat::MOVEFILE_REPLACE_EXISTING | plat::MOVEFILE_WRITE_THROUGH))
    return windowslib::LastSystemError();
  return std::nullopt;
}

}  // namespace dravoctl::subcmd::restore
