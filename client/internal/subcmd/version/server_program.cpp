/*
 * Starts a program with "-v" and collects what it prints through a pipe. The child inherits the
 * write end for both output streams, the parent drains the read end until it closes, and only then
 * waits for the exit code.
 */
#include "client/internal/subcmd/version/server_program.h"

#include "platform/process.h"

namespace dravoctl::subcmd {

namespace {

// Closes a handle when it goes.
struct OwnedHandle {
  // Null means nothing to close.
  plat::HANDLE handle = nullptr;
  ~OwnedHandle() {
    if (handle) plat::CloseHandle(handle);
  }
};

}  // namespace

Result<std::string> RunServerVersion(const std::string& program) {
  // The TRUE makes the pipe handles inheritable; without it the child could not use the write end.
  plat::SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, plat::TRUE};
  OwnedHandle read_end, write_end;
  if (!plat::CreatePipe(&read_end.handle, &write_end.handle, &inherit, 0))
    return Error::Plain("start " + program + ": cannot make a pipe (error " +
                        std::to_string(plat::GetLastError()) + ")");
  plat::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = plat::STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.handle;
  startup.hStdError = write_end.handle;
  // The quotes keep a path with spaces together as one word.
  std::string command_line = "\"" + program + "\" -v";
  plat::PROCESS_INFORMATION info{};
  if (!plat::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, plat::TRUE, 0, nullptr,
                            nullptr, &startup, &info))
    return Error::Plain("start " + program + ": error " + std::to_string(plat::GetLastError()));
  const OwnedHandle process{info.hProcess}, thread{info.hThread};
  plat::CloseHandle(write_end.handle);  // the end of output is the program's end
  // Cleared so that the destructor does not close the handle a second time.
  write_end.handle = nullptr;
  std::string output;
  char chunk[4096];
  plat::DWORD n = 0;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  while (plat::ReadFile(read_end.handle, chunk, sizeof chunk, &n, nullptr) && n > 0)
    output.append(chunk, n);
  plat::WaitForSingleObject(process.handle, plat::INFINITE);
  plat::DWORD exit_code = 0;
  plat::GetExitCodeProcess(process.handle, &exit_code);
  // With a non-zero code the collected output is dropped, and only the code is reported.
  if (exit_code != 0) return Error::Plain("exit status " + std::to_string(exit_code));
  return output;
}

}  // namespace dravoctl::subcmd
