// Answers the server-configuration switches for a test's scope, as host's
// reader of the file would, and brings back the defaults at its end.
#pragma once

#include "server/base/server_settings.h"

class ServerSettingsScope {
 public:
  explicit ServerSettingsScope(const ServerSettings& settings) {
    install_server_settings_reader([settings] { return settings; });
  }
  ~ServerSettingsScope() { install_server_settings_reader(nullptr); }
  ServerSettingsScope(const ServerSettingsScope&) = delete;
  ServerSettingsScope& operator=(const ServerSettingsScope&) = delete;
};
