// Handles, files, events, overlapped I/O and device control requests.
//
// One handle namespace serves files, devices (disks, volumes, NVMe controllers,
// the storage driver's interface), events, pipes and processes, as on the
// platform. A device path ("\\?\scsi#disk&...", "\\.\PhysicalDrive3",
// "\\?\Volume{...}") opens a device of the machine; any other path is a file,
// its Windows spelling mapped by plat::host_path.
//
//   HANDLE h = plat::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
//                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
//                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
//   if (h == plat::INVALID_HANDLE_VALUE) return -static_cast<int>(plat::GetLastError());
//
// Every call may be made from any thread; a failing call sets the thread's last error.
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Access right to change a file's security descriptor.
inline constexpr DWORD WRITE_DAC = 0x00040000;

// GetFileType results.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
inline constexpr DWORD FILE_TYPE_DISK = 0x0001;  // a file or a disk
inline constexpr DWORD FILE_TYPE_CHAR = 0x0002;  // a character device
inline constexpr DWORD FILE_TYPE_PIPE = 0x0003;  // a pipe or a socket

// SetFilePointer move methods.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Internal of an OVERLAPPED while its request is in progress.
inline constexpr ULONG_PTR STATUS_PENDING = 0x103;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// An overlapped request. While it runs Internal is STATUS_PENDING; when it
// completes Internal holds its Win32 error, InternalHigh the bytes transferred,
// and hEvent (when given) is signalled.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    LPVOID Pointer;
  };
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, hEvent) == 24);

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD move_method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD move_method);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileAttributesA(LPCSTR file_name);
// What kind of object an open handle reaches; FILE_TYPE_UNKNOWN with the last
// error on a bad handle.
DWORD GetFileType(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Removes a file; a symbolic link goes itself, never what it points to.
BOOL DeleteFileW(LPCWSTR file_name);

// MoveFileExW flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Renames a file in one step; with MOVEFILE_REPLACE_EXISTING an existing file of
// the new name is replaced (else ERROR_ALREADY_EXISTS), and with
// MOVEFILE_WRITE_THROUGH the call returns once the rename is on the disk.
BOOL MoveFileExW(LPCWSTR existing_file_name, LPCWSTR new_file_name, DWORD flags);

// One entry of a folder listing.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};

// Lists a folder: the pattern is the folder followed by "\*". The entries,
// "." and ".." among them, come in the file system's order; the end is
// FindNextFileA failing with ERROR_NO_MORE_FILES.
//
//   WIN32_FIND_DATAA entry;
//   HANDLE find = plat::FindFirstFileA("C:\\Program Files\\Ostrevo\\led_conf\\*", &entry);
//   if (find != plat::INVALID_HANDLE_VALUE) {
//     do { use(entry.cFileName); } while (plat::FindNextFileA(find, &entry));
//     plat::FindClose(find);
//   }
HANDLE FindFirstFileA(LPCSTR file_name, WIN32_FIND_DATAA* find_data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* find_data);
BOOL FindClose(HANDLE find);

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytes_transferred,
                         BOOL wait);

HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The NUMA node of the device behind an open handle.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number);

}  // namespace plat
