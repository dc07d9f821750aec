/*
 * Starts a child process with its standard output tied to a pipe, reads the pipe to its end, then
 * waits for the child. The order matters: the parent's write end is closed before reading, and
 * reading comes before waiting.
 */
#include "server/hw/sys/os_exec.h"

#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/process.h"
#include "platform/error_codes.h"

int os_exec(const std::string& command_line, std::string& output) {
  // The TRUE makes the pipe handles inheritable, without which the child could not write to its
  // end.
  plat::SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, plat::TRUE};
  plat::HANDLE read_end = nullptr;
  plat::HANDLE write_end = nullptr;
  if (!plat::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", plat::GetLastError());
    return -plat::kENOSYS;
  }
  plat::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = plat::STARTF_USESTDHANDLES | plat::STARTF_USESHOWWINDOW;
  startup.wShowWindow = plat::SW_HIDE;
  startup.hStdOutput = write_end;
  plat::PROCESS_INFORMATION process{};
  // CreateProcessA takes a non-const command line, so it gets a writable, terminated copy.
  std::vector<char> mutable_line(command_line.begin(), command_line.end());
  mutable_line.push_back('\0');
  // No shell is involved: the program is the first word of the line, and redirections or pipes in
  // it are not interpreted.
  if (!plat::CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, plat::TRUE, 0,
                            nullptr, nullptr, &startup, &process)) {
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", plat::GetLastError());
    plat::CloseHandle(read_end);
    plat::CloseHandle(write_end);
    return -plat::kENOSYS;
  }
  // Our copy of the write end must go, or the pipe never reports its end.
  plat::CloseHandle(write_end);

  output.clear();
  // Drained while the child runs, so a child that writes more than the pipe holds is not blocked.
  for (;;) {
    char piece[65] = {};
    plat::DWORD got = 0;
    // Once the last write end is closed, the read fails with a broken pipe; that is the normal
    // end.
    if (!plat::ReadFile(read_end, piece, 64, &got, nullptr) || got == 0) break;
    output.append(piece, strnlen(piece, got));
  }
  // A child can close its output before it exits, so the end of the pipe does not prove that it
  // has ended.
  plat::WaitForSingleObject(process.hProcess, plat::INFINITE);
  plat::CloseHandle(process.hProcess);
  plat::CloseHandle(process.hThread);
  plat::CloseHandle(read_end);
  return 0;
}
