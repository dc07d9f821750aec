/*
 * Answers the Program Files folder query with a fixed path and refuses any other folder number.
 */
#include "platform/win32_shell.h"

#include <cstring>

namespace plat {

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  constexpr char kProgramFiles[] = "C:\\Program Files";
  if (csidl != CSIDL_PROGRAM_FILES || !path) return FALSE;
  std::memcpy(path, kProgramFiles, sizeof kProgramFiles);
  return TRUE;
}

}  // namespace plat
