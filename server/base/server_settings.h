// ServerSettings: the switches of the server configuration file
// (dravoserver.conf, section "global") that the rooms below host read. Host
// owns the file and hands in its reader at start; each ask goes through it.
// The server's reader answers the file as it was read at that start, so a
// switch changed in the file counts from the next start.
// Without a reader every switch keeps its built-in default:
//
//   if (server_settings().hold_pd_handle) ...
//
// Thread-safety: any thread may ask or install; the reader runs outside the lock.
#pragma once

#include <functional>

struct ServerSettings {
  bool tcc = true;
  bool hags = true;
  bool all_auto_dblfwd = false;
  bool intel_auto_dblfwd = false;
  bool hold_pd_handle = true;
};

using ServerSettingsReader = std::function<ServerSettings()>;

// Replaces the reader; an empty one brings back the defaults.
void install_server_settings_reader(ServerSettingsReader reader);

// The switches now: the reader's answer, else the defaults.
ServerSettings server_settings();
