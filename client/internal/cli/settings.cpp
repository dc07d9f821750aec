/*
 * Hands out one process-wide store whose lookups read the bound flag's current value at each call.
 */
#include "client/internal/cli/settings.h"

namespace dravoctl::cli {

Settings& Settings::Global() {
  static Settings settings;
  return settings;
}

std::string Settings::GetString(const std::string& key) const {
  const auto it = bound_.find(key);
  return it == bound_.end() ? "" : it->second->ValueText();
}

}  // namespace dravoctl::cli
