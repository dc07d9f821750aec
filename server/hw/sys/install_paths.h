// Where the installed files live: below the machine's Program Files folder.
// Windows spelling; open them through the platform's file calls. No builder
// creates a folder.
#pragma once

#include <string>

std::string get_config_path();        // persisted configuration (dravo.conf)
std::string get_server_conf_path();   // server configuration file (dravoserver.conf)
std::string get_event_db_path();      // event log database
std::string get_log_dir();            // log folder, with a trailing separator
std::string get_log_file_path();      // the rotating log file
std::string get_stdout_log_path();    // redirected standard output
std::string get_led_conf_dir();       // LED configuration folder, trailing separator
std::string get_led_vendor_yaml_path();
