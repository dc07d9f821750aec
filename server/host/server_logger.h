// The process-wide logger "dravo_server": a console sink at info level on the
// standard-output handle (console_handle_sink.h) and a rotating file sink at
// debug level (104,857,600 bytes a file, 7 files), flushed on every message of info or above and every 3 seconds. It is the
// default logger, so every module logs through spdlog's free functions.
#pragma once

#include <string>

// Creates and registers the logger; `file_path` is the machine path of the log file.
// A log file that cannot be opened is warned about on standard error and left out.
void setup_server_logger(const std::string& file_path);

// Stops the periodic flusher and drops every logger.
void shutdown_server_logger();
