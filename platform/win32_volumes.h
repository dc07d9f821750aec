// Volumes of the machine and the Windows folder.
//
//   char name[1024];
//   HANDLE find = plat::FindFirstVolumeA(name, sizeof name);
//   do { ... } while (plat::FindNextVolumeA(find, name, sizeof name));
//   plat::FindVolumeClose(find);
#pragma once

#include "platform/win32_types.h"

namespace plat {

// Volume GUID paths ("\\?\Volume{...}\", with the trailing backslash).
HANDLE FindFirstVolumeA(LPSTR volume_name, DWORD buffer_length);
BOOL FindNextVolumeA(HANDLE find, LPSTR volume_name, DWORD buffer_length);
BOOL FindVolumeClose(HANDLE find);

// The mount point ("C:\") of the volume that holds a path.
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length);
// The volume GUID path of a mount point.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name,
                                       DWORD buffer_length);
// Bit n set: drive letter 'A' + n exists.
DWORD GetLogicalDrives();
// The Windows folder ("C:\Windows"); its length, or 0 on failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

}  // namespace plat
