/*
 * Reads a Linux mount table into device and mount-point pairs. Each line is trimmed, split at
 * white space and checked before its first two words are kept. The first bad line ends the read
 * with an error, so a caller gets the whole table or nothing of it.
 */
#include "client/internal/subcmd/update/fstab_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/pkg/common/host_paths.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::subcmd::update {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool IsDecimal(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// The line's refusal, or nothing.
std::string CheckFields(const std::vector<std::string>& fields) {
  // The count comes first because the later checks index into the list. Four words pass, as in
  // "/dev/sda1 / ext4 defaults"; a fifth and a sixth must be digits only, so "-1" is refused.
  if (fields.size() < 4)
    return "too few fields (" + std::to_string(fields.size()) + "), at least 4 are expected";
  if (fields.size() > 4 && !IsDecimal(fields[4])) return fields[4] + " is not a number";
  if (fields.size() > 5 && !IsDecimal(fields[5])) return fields[5] + " it not a number";
  return "";
}

}  // namespace

Result<std::vector<FstabEntry>> ReadFstab(const std::string& linux_path) {
  std::ifstream in(common::LinuxPath(linux_path));
  if (!in) return Error::Plain("open " + linux_path + ": " + std::strerror(errno));
  std::vector<FstabEntry> entries;
  std::string line;
  // Skipped lines are counted too, so the number in an error matches the line in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.size() > kMaxLine) return Error::Plain("read " + linux_path + ": line too long");
    const std::string text = common::TrimSpace(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::istringstream words(text);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (const std::string why = CheckFields(fields); !why.empty())
      return Error::Plain("Syntax error at line " + std::to_string(number) + ": " + why);
    entries.push_back({fields[0], fields[1]});
  }
  // Reaching the end also stops getline, but only a real read failure sets the bad bit.
  if (in.bad()) return Error::Plain("read " + linux_path + ": " + std::strerror(errno));
  return entries;
}

}  // namespace dravoctl::subcmd::update
