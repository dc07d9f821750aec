/*
 * Builds each path by appending a fixed suffix to the Program Files folder, which the shell is
 * asked for on every call. Nothing is cached or checked for existence.
 */
#include "server/hw/sys/install_paths.h"

#include "platform/win32_shell.h"

namespace {

// The shell's result is not checked: a failure leaves the buffer empty and the
// path is the suffix alone.
std::string program_files_path(const char* suffix) {
  char folder[plat::MAX_PATH] = {};
  // The final FALSE asks the shell not to create the folder if it is missing.
  plat::SHGetSpecialFolderPathA(nullptr, folder, plat::CSIDL_PROGRAM_FILES, plat::FALSE);
  return std::string(folder) + suffix;
}

}  // namespace

// Each suffix starts with a backslash because the folder comes without one at its end.
std::string get_config_path() { return program_files_path("\\Ostrevo\\conf\\dravo.conf"); }
std::string get_server_conf_path() { return program_files_path("\\Ostrevo\\conf\\dravoserver.conf"); }
std::string get_event_db_path() { return program_files_path("\\Ostrevo\\conf\\event.db"); }
std::string get_log_dir() { return program_files_path("\\Ostrevo\\logs\\"); }
std::string get_log_file_path() { return program_files_path("\\Ostrevo\\logs\\dravo_server.log"); }
std::string get_stdout_log_path() { return program_files_path("\\Ostrevo\\logs\\dravo_server.stdout.log"); }
std::string get_led_conf_dir() { return program_files_path("\\Ostrevo\\led_conf\\"); }
std::string get_led_vendor_yaml_path() { return program_files_path("\\Ostrevo\\led_conf\\vendor.yaml"); }
