// IniConfigStore: the entries of a key=value file with [section] headers,
// kept under flat keys "<section>-<key>", over a table of defaults.
//
// Parsing drops every white-space character of a line, skips "#" comment
// lines and lines without a key, and keeps the first value of a key within
// one file. Only booleans are read ("true" or "1" in any letter case).
// Thread-safe: load and get_bool take the store's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/annotated_mutex.h"

class IniConfigStore {
 public:
  using Section = std::map<std::string, std::string>;
  using Table = std::map<std::string, Section>;  // section name -> keys

  explicit IniConfigStore(const Table& defaults);

  // Lays the file's entries over the current ones; false (entries untouched)
  // when the file cannot be read or holds more than `max_bytes`.
  bool load(const std::string& path, std::uint64_t max_bytes) DRAVO_EXCLUDES(mutex_);
  // An absent key is added with an empty value and reads false.
  bool get_bool(const std::string& section, const std::string& key) DRAVO_EXCLUDES(mutex_);

  // The entries of the file at `path`; false when it cannot be read or holds
  // more than `max_bytes`.
  static bool parse(const std::string& path, std::uint64_t max_bytes,
                    std::map<std::string, std::string>& entries);

 private:
  AnnotatedMutex mutex_;
  std::map<std::string, std::string> entries_ DRAVO_GUARDED_BY(mutex_);  // by flat key
};
