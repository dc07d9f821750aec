/*
 * Keeps settings in one flat map that starts with the defaults and is overlaid by each file
 * loaded. A load reads the file, splits it into lines, strips them and tracks the current section,
 * and the map changes once that has succeeded. get_bool then looks up the same flat key under the
 * same mutex.
 */
#include "server/host/ini_config_store.h"

#include <cctype>
#include <vector>

#include "server/hw/sys/file_utils.h"

namespace {

std::string flat_key(const std::string& section, const std::string& key) {
  return section + "-" + key;
}

// White space inside a line goes too: "my key = a b" becomes "mykey=ab". The cast matters because
// isspace is undefined for negative char values.
std::string without_white_space(const std::string& line) {
  std::string kept;
  for (const char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) kept += c;
  return kept;
}

// Lines end at every CR and every LF; empty pieces are dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

IniConfigStore::IniConfigStore(const Table& defaults) {
  for (const auto& [section, keys] : defaults)
    for (const auto& [key, value] : keys) entries_.emplace(flat_key(section, key), value);
}

bool IniConfigStore::load(const std::string& path, std::uint64_t max_bytes) {
  AnnotatedLock lock(mutex_);
  std::map<std::string, std::string> parsed;
  if (!parse(path, max_bytes, parsed)) return false;
  // Assignment, unlike emplace, lets the file's value replace a default.
  for (auto& [key, value] : parsed) entries_[key] = std::move(value);
  return true;
}

bool IniConfigStore::get_bool(const std::string& section, const std::string& key) {
  AnnotatedLock lock(mutex_);
  const std::string value = ascii_lower(entries_[flat_key(section, key)]);
  return value == "true" || value == "1";
}

bool IniConfigStore::parse(const std::string& path, std::uint64_t max_bytes,
                           std::map<std::string, std::string>& entries) {
  std::string text;
  if (read_whole_file(path, text, false, max_bytes) != 0) return false;
  std::string section;  // keys before the first header are never read
  for (const std::string& raw : split_lines(text)) {
    const std::string line = without_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // "[net]" gives "net"; "[]" gives an empty section name.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    // Splits at the first "=", so "k=a=b" stores "a=b"; emplace leaves an earlier value of the key
    // standing.
    entries.emplace(flat_key(section, line.substr(0, equals)), line.substr(equals + 1));
  }
  return true;
}
