#include "server/host/server_config.h"

#include <spdlog/spdlog.h>

#include "server/hw/sys/install_paths.h"

namespace {

constexpr const char* kGlobalSection = "global";

IniConfigStore::Table default_table() {
  return {{kGlobalSection,
           {{"tcc", "true"},
            {"hags", "true"},
            {"all_auto_dblfwd", "false"},
            {"intel_auto_dblfwd", "false"},
            {"hold_pd_handle", "true"}}}};
}

}  // namespace

DravoServerConfig::DravoServerConfig() : store_(default_table()) {
  if (!store_.load(get_server_conf_path())) spdlog::debug("[DravoServerConfig] fail to load config");
}

bool DravoServerConfig::get_bool(const std::string& key) {
  return store_.get_bool(kGlobalSection, key);
}
