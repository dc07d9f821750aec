#include "platform/win32_shell.h"

#include <cstring>

#include "platform/paths.h"

namespace plat {

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (csidl != CSIDL_PROGRAM_FILES || !path) return FALSE;
  const std::string_view folder = program_files_dir();
  std::memcpy(path, folder.data(), folder.size());
  path[folder.size()] = 0;
  return TRUE;
}

}  // namespace plat
