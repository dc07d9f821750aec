// The settings store: keys bound to flags, read by code that does not own the flag (the
// output form reads "format"). Nothing but the bound flags feeds it.
#pragma once

#include <map>
#include <string>

#include "client/internal/cli/flag.h"

namespace dravoctl::cli {

class Settings {
 public:
  static Settings& Global();

  void BindFlag(const std::string& key, const Flag* flag) { bound_[key] = flag; }
  // The bound flag's value as text; empty for an unbound key.
  std::string GetString(const std::string& key) const;

 private:
  std::map<std::string, const Flag*> bound_;
};

}  // namespace dravoctl::cli
