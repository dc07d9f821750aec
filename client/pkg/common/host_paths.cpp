/*
 * Reads environment variables and builds the paths derived from them.
 */
#include "client/pkg/common/host_paths.h"

#include <cstdlib>
#include <vector>

#include "platform/win32_environment.h"

namespace dravoctl::common {

std::string GetEnv(const std::string& name) {
  // Without a buffer the call returns the size including the terminator.
  const plat::DWORD needed = plat::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (needed == 0) return "";
  std::vector<char> value(needed);
  const plat::DWORD length = plat::GetEnvironmentVariableA(name.c_str(), value.data(), needed);
  // On success the length excludes the terminator; a value that grew between the calls no longer
  // fits and reads as empty.
  return length < needed ? std::string(value.data(), length) : "";
}

std::string DravoServerBin() { return GetEnv("ProgramFiles") + "\\Ostrevo\\bin\\dravo_server.exe"; }

std::filesystem::path LinuxPath(const std::string& absolute_path) {
  const char* root = std::getenv("DRAVOCTL_ROOT");
  const std::filesystem::path prefix = root && *root ? root : "/";
  // Joining an absolute path would discard the prefix, so the leading slash goes first:
  // "/tmp/root" and "/dev/sda" give "/tmp/root/dev/sda".
  return prefix / std::filesystem::path(absolute_path).relative_path();
}

}  // namespace dravoctl::common
