#include "server/hw/sys/file_utils.h"

#include <algorithm>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "server/hw/sys/protected_files.h"

namespace {

int last_error_code() { return -static_cast<int>(plat::GetLastError()); }

void trim_trailing_blanks(std::string& text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

int read_whole_file(const std::string& path, std::string& text, bool trim) {
  const plat::HANDLE file =
      plat::CreateFileA(path.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ, nullptr,
                        plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) {
    const int rc = last_error_code();
    spdlog::debug("Failed to open file {}: {}", path, -rc);
    return rc;
  }
  text.clear();
  char piece[4096];
  for (;;) {
    plat::DWORD got = 0;
    if (!plat::ReadFile(file, piece, sizeof piece, &got, nullptr)) {
      const int rc = last_error_code();
      spdlog::debug("Failed to read file {}: {}", path, -rc);
      plat::CloseHandle(file);
      return rc;
    }
    if (got == 0) break;
    text.append(piece, got);
  }
  if (trim) trim_trailing_blanks(text);
  plat::CloseHandle(file);
  return 0;
}

int write_whole_file(const std::string& path, const std::string& text,
                     spdlog::level::level_enum failure_level) {
  plat::DWORD attributes = plat::GetFileAttributesA(path.c_str());
  if (attributes == plat::INVALID_FILE_ATTRIBUTES) attributes = plat::FILE_ATTRIBUTE_NORMAL;
  const AdministratorsOnlySecurity security;
  const plat::HANDLE file = plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, 0,
                                              security.attributes(), plat::CREATE_ALWAYS,
                                              attributes, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) {
    const int rc = last_error_code();
    spdlog::log(failure_level, "Failed to open {}: {}", path, -rc);
    return rc;
  }
  plat::DWORD written = 0;
  if (!plat::WriteFile(file, text.data(), static_cast<plat::DWORD>(text.size()), &written,
                       nullptr)) {
    const int rc = last_error_code();
    spdlog::log(failure_level, "Failed to write file {}: {}", path, -rc);
    plat::CloseHandle(file);
    return rc;
  }
  plat::FlushFileBuffers(file);
  plat::CloseHandle(file);
  return 0;
}

int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  const plat::HANDLE file =
      plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, 0, nullptr, plat::CREATE_ALWAYS,
                        plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) {
    std::printf("Failed to CreateFile\n");
    return last_error_code();
  }
  plat::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<plat::LONGLONG>(offset);
  if (!plat::SetFilePointerEx(file, distance, nullptr, plat::FILE_BEGIN)) {
    const int rc = last_error_code();
    spdlog::error("Failed to seek file to {}", offset);
    plat::CloseHandle(file);
    return rc;
  }
  static const char zeros[4096] = {};
  while (length > 0) {
    const auto piece = static_cast<plat::DWORD>(std::min<std::uint64_t>(length, sizeof zeros));
    plat::DWORD written = 0;
    if (!plat::WriteFile(file, zeros, piece, &written, nullptr)) {
      const int rc = last_error_code();
      spdlog::error("Failed to write file {}: {}", path, -rc);
      plat::CloseHandle(file);
      return rc;
    }
    length -= piece;
  }
  plat::FlushFileBuffers(file);
  plat::CloseHandle(file);
  return 0;
}
