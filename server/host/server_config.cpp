/*
 * Turns the built-in switch defaults into a text table, loads the configuration file over it, and
 * reads the switches back as booleans.
 */
#include "server/host/server_config.h"

#include <spdlog/spdlog.h>

#include "server/hw/sys/install_paths.h"

namespace {

constexpr const char* kGlobalSection = "global";

const char* bool_text(bool value) { return value ? "true" : "false"; }

IniConfigStore::Table default_table() {
  // The defaults come from ServerSettings itself, so changing one there changes it here too. A new
  // switch needs its key both in this table and in read_server_settings.
  const ServerSettings defaults;
  return {{kGlobalSection,
           {{"tcc", bool_text(defaults.tcc)},
            {"hags", bool_text(defaults.hags)},
            {"all_auto_dblfwd", bool_text(defaults.all_auto_dblfwd)},
            {"intel_auto_dblfwd", bool_text(defaults.intel_auto_dblfwd)},
            {"hold_pd_handle", bool_text(defaults.hold_pd_handle)}}}};
}

}  // namespace

DravoServerConfig::DravoServerConfig() : store_(default_table()) {
  if (!store_.load(get_server_conf_path(), kMaxServerConfBytes)) spdlog::debug("[DravoServerConfig] fail to load config");
}

bool DravoServerConfig::get_bool(const std::string& key) {
  return store_.get_bool(kGlobalSection, key);
}

ServerSettings read_server_settings() {
  // One object serves all five reads, so the switches come from a single load, not from five that
  // an edit could fall between.
  DravoServerConfig config;
  ServerSettings settings;
  settings.tcc = config.get_bool("tcc");
  settings.hags = config.get_bool("hags");
  settings.all_auto_dblfwd = config.get_bool("all_auto_dblfwd");
  settings.intel_auto_dblfwd = config.get_bool("intel_auto_dblfwd");
  settings.hold_pd_handle = config.get_bool("hold_pd_handle");
  return settings;
}
