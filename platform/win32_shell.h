// Shell folders.
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr int CSIDL_PROGRAM_FILES = 0x26;

// The folder's Windows path into `path` (MAX_PATH characters).
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

}  // namespace plat
