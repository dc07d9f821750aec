/*
 * Answers CSIDL_PROGRAM_FILES with a fixed path, creating its host folder on request, and fails
 * other folders with ERROR_FILE_NOT_FOUND.
 */
#include <cstring>

#include "platform/paths.h"
#include "platform/win32_shell.h"

namespace plat {

BOOL SHGetSpecialFolderPathA(HANDLE, char* path, int csidl, BOOL create) {
  if (csidl != CSIDL_PROGRAM_FILES) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  constexpr const char kProgramFiles[] = "C:\\Program Files";
  // The size includes the terminating null, so path needs room for 17 bytes.
  std::memcpy(path, kProgramFiles, sizeof kProgramFiles);
  if (create) std::filesystem::create_directories(host_path(kProgramFiles));
  return TRUE;
}

}  // namespace plat
