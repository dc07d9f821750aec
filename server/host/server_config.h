// DravoServerConfig: the switches of the server configuration file
// dravoserver.conf, section "global", over their built-in defaults.
//
// There is no long-lived object: each reader builds one, which reads the file
// at that moment, asks its question and drops it:
//
//   if (DravoServerConfig().get_bool("hold_pd_handle")) ...
//
// Keys and defaults: "tcc" and "hags" true, "all_auto_dblfwd" and
// "intel_auto_dblfwd" false, "hold_pd_handle" true. A missing file, and one
// above kMaxServerConfBytes (refused with an error line), keeps every default.
#pragma once

#include <cstdint>
#include <string>

#include "server/base/server_settings.h"
#include "server/host/ini_config_store.h"

// Five switches and their comments fit many times over; a larger file is no
// configuration, and reading it would cost memory and time at every start.
inline constexpr std::uint64_t kMaxServerConfBytes = 8 * 1024;

class DravoServerConfig {
 public:
  DravoServerConfig();

  // "true" or "1", in any letter case, is true.
  bool get_bool(const std::string& key);

 private:
  IniConfigStore store_;
};

// The switches the rooms below host read, from the file as it is now. The
// server reads them once a start and installs a reader answering that record
// (install_server_settings_reader).
ServerSettings read_server_settings();
