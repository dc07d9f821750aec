// Shell folders.
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr int MAX_PATH = 260;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;

// Writes the folder's path (at most MAX_PATH characters with the terminator) to
// `path`; creates the folder only when `create` is TRUE.
BOOL SHGetSpecialFolderPathA(HANDLE owner, char* path, int csidl, BOOL create);

}  // namespace plat
