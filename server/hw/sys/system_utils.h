// Small system helpers.
#pragma once

#include <string>

// True for a text of at least four characters that begins with "\\?\".
bool is_win32_device_path(const std::string& path);

void sleep_seconds(unsigned seconds);
void sleep_milliseconds(unsigned milliseconds);
