/*
 * Resolves device names to the kernel's names by following one symbolic link under the root
 * prefix. GetFSTABDevName reports failures, whereas GetStripecacheBackendDev falls back to the
 * name it was given.
 */
#include "client/pkg/common/linux_devices.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "client/pkg/common/host_paths.h"
#include "client/pkg/common/linux_program.h"
#include "client/pkg/common/text_shape.h"

namespace dravoctl::common {

namespace fs = std::filesystem;

Result<std::string> GetFSTABDevName(const std::string& device) {
  constexpr std::string_view kUuid = "UUID=";
  // "UUID=ab-12" becomes "/dev/disk/by-uuid/ab-12"; other text is taken as a path. Messages show
  // this path without the root prefix.
  const std::string path =
      device.starts_with(kUuid) ? "/dev/disk/by-uuid/" + device.substr(kUuid.size()) : device;
  const fs::path on_machine = LinuxPath(path);
  std::error_code ec;
  // Looks at the link itself, so a link whose target is absent still resolves.
  const fs::file_status status = fs::symlink_status(on_machine, ec);
  // A missing file may be told by the status alone, without an error code, so the message is
  // supplied in that case.
  if (ec || !fs::exists(status))
    return Error::Plain(
        "lstat " + path + ": " +
        (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  if (!fs::is_symlink(status)) return fs::path(path).filename().string();
  const fs::path target = fs::read_symlink(on_machine, ec);
  if (ec) return Error::Plain("readlink " + path + ": " + ec.message());
  // Only the last component counts: "../../sda1" gives "sda1".
  return target.filename().string();
}

std::string GetStripecacheBackendDev(const std::string& name) {
  const Result<ProgramOutput> table = RunProgram({"dmsetup", "table", "/dev/" + name});
  // A failed program or a table of another kind means the name already stands for itself.
  if (!table.ok() || table.value.output.find("stripecache") == std::string::npos) return name;
  std::istringstream fields(table.value.output);
  std::vector<std::string> words;
  for (std::string w; fields >> w;) words.push_back(w);
  // The backing device's major:minor, read from a program's output: nothing else may reach
  // the path.
  if (words.size() < 5 || !SplitDigitPair(words[4], ':')) return name;
  const fs::path link = LinuxPath("/sys/dev/block/" + words[4]);
  std::error_code ec;
  // A failed lookup is not a symlink either, so its error code needs no check of its own.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return name;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? name : target.filename().string();
}

}  // namespace dravoctl::common
