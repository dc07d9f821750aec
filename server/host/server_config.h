// DravoServerConfig: the switches of the server configuration file
// dravoserver.conf, section "global", over their built-in defaults.
//
// There is no long-lived object: each reader builds one, which reads the file
// at that moment, asks its question and drops it:
//
//   if (DravoServerConfig().get_bool("hold_pd_handle")) ...
//
// Keys and defaults: "tcc" and "hags" true, "all_auto_dblfwd" and
// "intel_auto_dblfwd" false, "hold_pd_handle" true. A missing file keeps
// every default.
#pragma once

#include <string>

#include "server/base/server_settings.h"
#include "server/host/ini_config_store.h"

class DravoServerConfig {
 public:
  DravoServerConfig();

  // "true" or "1", in any letter case, is true.
  bool get_bool(const std::string& key);

 private:
  IniConfigStore store_;
};

// The switches the rooms below host read, from the file as it is now: the
// reader host installs (install_server_settings_reader).
ServerSettings read_server_settings();
