// Where the client's files are.
//
// Windows-side files (the log, the event catalogue, the server program) are named the
// Windows way and reached through plat::host_path. Linux-side files (/dev, /sys, /etc) are
// plain Linux paths under the root prefix DRAVOCTL_ROOT ("/" when unset), so tests can
// stand in for a machine's devices.
#pragma once

#include <filesystem>
#include <string>

namespace dravoctl::common {

// The process's value of an environment variable, empty when unset.
std::string GetEnv(const std::string& name);
// "%ProgramFiles%\Ostrevo\bin\dravo_server.exe", Windows spelling.
std::string DravoServerBin();
// A Linux absolute path under the root prefix.
std::filesystem::path LinuxPath(const std::string& absolute_path);

}  // namespace dravoctl::common
