// Running outside programs: pipes, child processes and the C run time's
// command interpreter.
//
//   SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
//   HANDLE rd, wr;
//   plat::CreatePipe(&rd, &wr, &sa, 0);
//   STARTUPINFOA si{sizeof si};
//   si.dwFlags = STARTF_USESTDHANDLES; si.hStdOutput = wr;
//   PROCESS_INFORMATION pi;
//   plat::CreateProcessA(nullptr, cmdline, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
#pragma once

#include "platform/win32_files.h"

namespace plat {

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x100;
inline constexpr WORD SW_HIDE = 0;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOA) == 104);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24);

// An anonymous pipe; inheritable when security says so.
BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES* security,
                DWORD size);
// Starts the program the command line names (split as the platform splits
// it, the first word found on the search path, or on the machine when it
// names a drive letter). Standard handles left null
// read and write the null device. WaitForSingleObject on the process handle
// returns once the program ended.
BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line,
                    SECURITY_ATTRIBUTES* process_security, SECURITY_ATTRIBUTES* thread_security,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                    LPCSTR current_directory, STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* process_information);

inline constexpr DWORD STILL_ACTIVE = 259;

// The exit code of a process that ended; STILL_ACTIVE while it runs.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// The C run time's system(): hands the command line to the machine's command
// interpreter and returns its exit status. The interpreter knows the system
// tools the server runs (diskperf, taskkill), which succeed; any other
// program is not found (9009).
int system(const char* command_line);

}  // namespace plat
