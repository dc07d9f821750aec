/*
 * Maps a Windows path to a host path, with one upper-case directory per drive letter under the
 * simulated root.
 */
#include "platform/paths.h"

#include <cctype>
#include <string>

#include "platform/sim/sim_root.h"

namespace plat {

std::filesystem::path host_path(std::string_view windows_path) {
  std::string rest(windows_path);
  for (char& c : rest)
    if (c == '\\') c = '/';
  const bool has_drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                         rest[1] == ':';
  // A path without a drive is not placed under the root; only its slashes change.
  if (!has_drive) return rest;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  // Leading slashes must go, since joining an absolute path would discard the root: "c:\a\b"
  // becomes C/a/b under it.
  std::string tail = rest.substr(2);
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  return sim::root_dir() / std::string(1, letter) / tail;
}

}  // namespace plat
