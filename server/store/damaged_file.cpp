/*
 * Writes the content it is given under the first free name beside the damaged file, and leaves the
 * damaged file itself as it is.
 */
#include "server/store/damaged_file.h"

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "server/store/atomic_file.h"

namespace {

// Enough for every incident a machine lives through; past it nothing is kept.
constexpr int kMaxKeptFiles = 1000;

// Anything whose attributes can be read takes the name, a directory included.
bool name_taken(const std::string& path) {
  return plat::GetFileAttributesA(path.c_str()) != plat::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::optional<std::string> keep_damaged_file(const std::string& path, const std::string& content) {
  std::string kept = path + ".bad";
  for (int number = 1; name_taken(kept); ++number) {
    // Reached after "<path>.bad" and "<path>.bad.1" to "<path>.bad.999" were all found taken, 1000
    // names in total.
    if (number == kMaxKeptFiles) {
      spdlog::error("Failed to keep damaged config file {}: {} and {} more names taken", path, kept,
                    kMaxKeptFiles - 1);
      return std::nullopt;
    }
    kept = path + ".bad." + std::to_string(number);
  }
  if (const int rc = replace_file_atomically(kept, content); rc < 0) {
    spdlog::error("Failed to keep damaged config file {} as {}: {}", path, kept, rc);
    return std::nullopt;
  }
  return kept;
}
