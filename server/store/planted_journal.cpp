#include "server/store/planted_journal.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/paths.h"

namespace {

// As many incidents as a machine lives through; past them the journal stays.
constexpr int kMaxKeptJournals = 1000;

// SQLite reaches the journal by its host path, so it is looked at there, the
// link itself and not what it names.
std::filesystem::file_type type_of(const std::string& path) {
  std::error_code error;
  return std::filesystem::symlink_status(plat::host_path(path), error).type();
}

}  // namespace

void set_aside_planted_journal(const std::string& database_path) {
  const std::string journal = database_path + "-journal";
  const std::filesystem::file_type type = type_of(journal);
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular ||
      type == std::filesystem::file_type::none)
    return;
  std::string kept = journal + ".bad";
  for (int number = 1; type_of(kept) != std::filesystem::file_type::not_found; ++number) {
    if (number == kMaxKeptJournals) {
      spdlog::error("Failed to move {} aside: {} and {} more names taken", journal, journal + ".bad",
                    kMaxKeptJournals - 1);
      return;
    }
    kept = journal + ".bad." + std::to_string(number);
  }
  std::error_code error;
  std::filesystem::rename(plat::host_path(journal), plat::host_path(kept), error);
  if (error)
    spdlog::error("Failed to move {} aside: {}", journal, error.message());
  else
    spdlog::warn("Moved {} aside as {}: not a regular file", journal, kept);
}
